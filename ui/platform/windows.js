// What the page says and links to on this platform; the build serves it as platform.js.
export const PLATFORM = {
  name: 'Windows',
  downloadPages: {
    ollama: 'https://ollama.com/download/windows',
    ffmpeg: 'https://ffmpeg.org/download.html#build-windows',
  },
};
