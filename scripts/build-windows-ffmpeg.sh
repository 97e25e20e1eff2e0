# Sourced by build-windows.sh (uses its cache helpers): ffmpeg.exe and
# ffprobe.exe from Debian's ffmpeg source package, static, with only what the
# program asks of them. Sets ffmpeg_tools to the folder holding the two programs.
#
# What the program asks (media/photo.cpp, media/frames.cpp, media/metadata.cpp):
#   ffprobe -print_format json -show_format -show_streams file:VIDEO-OR-PHOTO
#   ffmpeg [-ss T] -i file:VIDEO, or -f image2 -pattern_type none -i file:PHOTO,
#          -vf scale=..., -f image2pipe -c:v mjpeg pipe:1
#   ffmpeg -f lavfi -i color=..., photos, -filter_complex scale/overlay (the montage)

# The containers of the video extensions the program accepts (contract/media.h):
# mp4/mov/m4v/3gp, mkv/webm, avi, wmv (asf), flv, ts, mpg/mpeg (program stream);
# and the photo formats ffmpeg decodes itself (HEIF comes to it as PPM from libheif).
FFMPEG_DEMUXERS=mov,matroska,avi,asf,flv,mpegts,mpegps,image2,image_jpeg_pipe,image_png_pipe,image_tiff_pipe,image_webp_pipe,image_bmp_pipe,image_ppm_pipe
# Camera and phone video codecs with a decoder of ffmpeg's own (AV1 has none
# without an external library) and the photo codecs. No audio decoder: the
# program drops audio (-an) and reads only the format's duration and the tags;
# ffprobe still names an audio stream's codec.
FFMPEG_DECODERS=h264,hevc,mpeg4,h263,flv,mpeg1video,mpeg2video,mjpeg,prores,vp8,vp9,vc1,wmv1,wmv2,wmv3,msmpeg4v1,msmpeg4v2,msmpeg4v3,dvvideo,rawvideo,png,tiff,webp,bmp,ppm
FFMPEG_PARSERS=h264,hevc,mpeg4video,mpegvideo,mjpeg,vp8,vp9,vc1,h263,png,bmp,webp,pnm
# scale, overlay and color are the program's; ffmpeg itself adds format, null and
# trim, and transpose/hflip/vflip/rotate for a phone video's rotation.
FFMPEG_FILTERS=scale,overlay,color,transpose,hflip,vflip,rotate,format,null,trim

ffmpeg_configure_flags=(
  --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix=$triple-
  --cc=$triple-gcc-posix --cxx=$triple-g++-posix --pkg-config=false
  --disable-everything --disable-autodetect --disable-doc --disable-ffplay
  --disable-network --disable-debug --optflags=-O2
  # nothing the program asks needs audio resampling or these extras
  --disable-swresample --disable-faan --disable-pixelutils
  # Windows' own threads; zlib (Debian's libz-mingw-w64-dev) for PNG and
  # compressed headers in MP4 and Matroska.
  --enable-w32threads --enable-zlib --extra-ldflags=-static
  --enable-protocol=file,pipe --enable-indev=lavfi
  --enable-demuxer=$FFMPEG_DEMUXERS --enable-decoder=$FFMPEG_DECODERS
  --enable-parser=$FFMPEG_PARSERS --enable-filter=$FFMPEG_FILTERS
  --enable-encoder=mjpeg --enable-muxer=image2,image2pipe
)

ffmpeg_programs() {
  local done=0
  cached ffmpeg ffmpeg 1 && done=1
  # Programs only: nothing for CMake to find libraries or headers in.
  unset 'prefixes[-1]'
  ffmpeg_tools=$prefix/bin
  ((done)) && return
  say "building ffmpeg $lib_version (ffmpeg.exe, ffprobe.exe)"
  local work=$cache/work/ffmpeg src out
  rm -rf "$work" "$prefix.tmp"
  fetch_source ffmpeg "$work"
  ffmpeg_tools=$prefix/bin
  out=$work/build
  mkdir -p "$out"
  (cd "$out" && logged "$work/configure.log" "$src/configure" "${ffmpeg_configure_flags[@]}")
  say "ffmpeg configured"
  logged "$work/build.log" nice -n 10 make -C "$out" -j"$jobs" ffmpeg.exe ffprobe.exe
  mkdir -p "$prefix.tmp/bin"
  cp "$out/ffmpeg.exe" "$out/ffprobe.exe" "$prefix.tmp/bin/"
  # The programs are LGPL: their licence and how they were made travel with them.
  cp "$src/COPYING.LGPLv2.1" "$prefix.tmp/bin/ffmpeg-COPYING.LGPLv2.1.txt"
  printf '%s\n' "Debian source package ffmpeg $lib_version" "configure ${ffmpeg_configure_flags[*]}" \
    >"$prefix.tmp/bin/ffmpeg-build.txt"
  finish ffmpeg "$work"
}
