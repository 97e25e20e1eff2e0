// Real, small media files for analysis, made by the real ffmpeg.
import { execFile } from 'node:child_process';
import { rename } from 'node:fs/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function ffmpeg(args) {
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

// A single-colour JPEG (or PNG, by the file's extension).
export async function makePhoto(file, { w = 320, h = 240, color = 'orange' } = {}) {
  await ffmpeg(['-f', 'lavfi', '-i', `color=c=${color}:s=${w}x${h}`, '-frames:v', '1', file]);
  return file;
}

// Writes the capture time a camera records (EXIF DateTimeOriginal, "YYYY:MM:DD HH:MM:SS").
export async function stampTaken(file, when) {
  await run('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=${when}`, file]);
  return file;
}

// Writes where a camera recorded the photo (EXIF GPS; the signs give the references).
export async function stampPlace(file, lat, lon) {
  await run('exiftool', ['-q', '-overwrite_original', `-GPSLatitude=${lat}`, `-GPSLatitudeRef=${lat}`,
    `-GPSLongitude=${lon}`, `-GPSLongitudeRef=${lon}`, file]);
  return file;
}

// A camera raw's stand-in: a TIFF (as raws are) recording `when`, never decoded by the
// tests that use it.
export async function makeRaw(file, when) {
  const tiff = `${file}.tif`;
  await ffmpeg(['-f', 'lavfi', '-i', 'color=c=gray:s=32x24', '-frames:v', '1', tiff]);
  await stampTaken(tiff, when);
  await rename(tiff, file);
  return file;
}

// A moving test pattern clip, H.264 in MP4.
export async function makeVideo(file, { seconds = 2, w = 320, h = 240 } = {}) {
  await ffmpeg([
    '-f', 'lavfi', '-i', `testsrc=s=${w}x${h}:d=${seconds}:r=10`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file,
  ]);
  return file;
}
