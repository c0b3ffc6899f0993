// Runs before any style or module so the first paint already has the chosen colours.
(function () {
  var choice = 'auto';
  try {
    choice = localStorage.getItem('tloom.theme') || 'auto';
  } catch (e) {
    choice = 'auto';
  }
  var prefersDark = false;
  try {
    prefersDark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch (e) {
    prefersDark = false;
  }
  var dark = choice === 'dark' || (choice !== 'light' && prefersDark);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
})();
