/*
 * Fills in this build's advice texts: where to put or how to install ffmpeg, and how to start
 * Ollama, written in Chinese.
 */
#include "platform/texts.h"

namespace lumbra::platform::texts {

const char* const FFMPEG_NOT_FOUND =
    "找不到 ffmpeg。请任选一种：\n"
    "· 把 ffmpeg / ffprobe 放到本程序目录或其 bin/ 子目录\n"
    "· 用发行版的包管理器安装，例如 sudo apt install ffmpeg\n"
    "· 其他发行版：sudo dnf install ffmpeg 或 sudo pacman -S ffmpeg\n"
    "· 设置环境变量 LUMBRA_FFMPEG 指向 ffmpeg 程序";

// Two adjacent literals joined into one line of text, with no line feed.
const char* const OLLAMA_START_HINT =
    "请确认已安装 Ollama 且正在运行（Linux 上用 systemctl start ollama 启动其系统服务，或运行 "
    "ollama serve）。";

}  // namespace lumbra::platform::texts
