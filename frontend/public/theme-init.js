// Runs before the first paint (a classic script, since the page's
// Content-Security-Policy forbids inline scripts) so that the first frame
// already carries the stored theme.
(function () {
  var theme = 'light';
  try {
    if (window.localStorage.getItem('sonvale-theme') === 'dark') theme = 'dark';
  } catch (e) {
    // Storage can be unavailable; the light theme is the default.
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
