window.__events = [];
window.__KZ__.listen('media:covers-changed', (e) => window.__events.push(e));
document.getElementById('status').textContent = 'ready';
