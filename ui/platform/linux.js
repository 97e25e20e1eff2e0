// What the page says and links to on this platform; the build serves it as platform.js.
export const PLATFORM = {
  name: 'Linux',
  downloadPages: {
    ollama: 'https://ollama.com/download/linux',
    ffmpeg: 'https://ffmpeg.org/download.html',
  },
};
