/*
 * Windows user-facing hints, in Chinese: where the media tools may be put when they are missing,
 * and that the local service must be running.
 */
#include "platform/texts.h"

namespace lumbra::platform::texts {

const char* const FFMPEG_NOT_FOUND =
    "找不到 ffmpeg。请任选一种：\n"
    "· 把 ffmpeg.exe / ffprobe.exe 放到本程序目录或其 bin/ 子目录\n"
    "· winget install Orvik.FFmpeg\n"
    "· choco install ffmpeg\n"
    "· 设置环境变量 LUMBRA_FFMPEG 指向 exe";

const char* const OLLAMA_START_HINT =
    "请确认已安装 Ollama 且正在运行（Windows 装完会在托盘常驻）。";

}  // namespace lumbra::platform::texts
