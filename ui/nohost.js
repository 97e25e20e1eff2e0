// A plain script, not a module: a browser that opens index.html from disk refuses the
// page's modules, and this card must still tell a developer why nothing works. Inside
// the program the host object is there before any script, and this does nothing.
if (!window.__LUMBRA_HOST__) {
  document.getElementById('boot-card').hidden = true;
  document.getElementById('no-host').hidden = false;
}
