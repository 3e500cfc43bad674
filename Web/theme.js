// Applied before the first paint so a remembered dark theme never flashes light.
(function () {
  var t = null;
  try { t = localStorage.getItem('tarvofx.theme'); } catch (e) { /* storage may be off */ }
  if (t !== 'light' && t !== 'dark') {
    t = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  document.documentElement.setAttribute('data-theme', t);
})();
