# The libraries of the Windows variant that CMake has no package for: ICU's
# static build (scripts/build-windows.sh), common library and data, as ICU::uc.
find_path(LUMBRA_ICU_INCLUDE_DIR unicode/uchar.h REQUIRED)
find_library(LUMBRA_ICU_UC_LIBRARY NAMES sicuuc REQUIRED)
find_library(LUMBRA_ICU_DATA_LIBRARY NAMES sicudt REQUIRED)

add_library(ICU::data STATIC IMPORTED)
set_target_properties(ICU::data PROPERTIES IMPORTED_LOCATION ${LUMBRA_ICU_DATA_LIBRARY})
add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES
  IMPORTED_LOCATION ${LUMBRA_ICU_UC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LUMBRA_ICU_INCLUDE_DIR}
  # Without it ICU's headers declare everything as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")

# libheif (static, scripts/build-windows.sh) with libde265 built in, as libheif::heif.
find_path(LUMBRA_HEIF_INCLUDE_DIR libheif/heif.h REQUIRED)
find_library(LUMBRA_HEIF_LIBRARY NAMES heif REQUIRED)
find_library(LUMBRA_DE265_LIBRARY NAMES de265 REQUIRED)
add_library(libheif::heif STATIC IMPORTED)
set_target_properties(libheif::heif PROPERTIES
  IMPORTED_LOCATION ${LUMBRA_HEIF_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LUMBRA_HEIF_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${LUMBRA_DE265_LIBRARY};Threads::Threads")
