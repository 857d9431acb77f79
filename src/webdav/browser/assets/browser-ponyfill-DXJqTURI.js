// Small stand-ins for browser features older engines lack, used without touching globals.

// Calls `callback` once when `element` comes near the viewport. Uses IntersectionObserver
// where there is one, else checks on scroll and resize.
export function whenVisible(element, callback, margin = 600) {
  if (typeof IntersectionObserver === "function") {
    const observer = new IntersectionObserver(
      (records) => {
        if (records.some((r) => r.isIntersecting)) {
          observer.disconnect();
          callback();
        }
      },
      { rootMargin: `${margin}px` },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }
  let done = false;
  const check = () => {
    if (done || !element.isConnected) return;
    const box = element.getBoundingClientRect();
    if (box.top < window.innerHeight + margin && box.bottom > -margin) {
      stop();
      callback();
    }
  };
  const stop = () => {
    done = true;
    window.removeEventListener("scroll", check);
    window.removeEventListener("resize", check);
  };
  window.addEventListener("scroll", check, { passive: true });
  window.addEventListener("resize", check);
  setTimeout(check, 0);
  return stop;
}

// Element.replaceChildren where it exists.
export function replaceChildren(parent, ...nodes) {
  if (typeof parent.replaceChildren === "function") {
    parent.replaceChildren(...nodes);
    return;
  }
  while (parent.firstChild) parent.removeChild(parent.firstChild);
  for (const node of nodes) parent.appendChild(typeof node === "string" ? document.createTextNode(node) : node);
}

// fetch with a time limit, where AbortController exists.
export function fetchWithin(url, ms = 30000) {
  if (typeof AbortController !== "function") return fetch(url, { credentials: "same-origin" });
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  return fetch(url, { credentials: "same-origin", signal: controller.signal }).finally(() => clearTimeout(timer));
}
