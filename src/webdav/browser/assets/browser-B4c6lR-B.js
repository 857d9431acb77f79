// The library browser: libraries, recent media, folders and collections, with thumbnails.
// Reads the JSON documents under /_kelmo and fetches files and thumbnails by their URLs.
import { whenVisible, replaceChildren, fetchWithin } from "./browser-ponyfill-DXJqTURI.js";

const API = "/_kelmo";

// ---- Small DOM helpers (text is always set as text, never parsed as markup) ----

function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return el;
}

const SVG_NS = "http://www.w3.org/2000/svg";
const GLYPHS = {
  folder: "M3 7.5A2.5 2.5 0 0 1 5.5 5h4l2 2.2h7A2.5 2.5 0 0 1 21 9.7v7.8a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z",
  image: "M4 5h16v14H4zM4 16l4.5-4.5 3.5 3.5 2.5-2.5L20 18M15.5 9.5a1.5 1.5 0 1 0 0-.01",
  video: "M4 6h11v12H4zM15 10l5-3v10l-5-3",
  audio: "M9 17V6l10-2v11M9 17a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM19 15a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z",
  text: "M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6",
  file: "M6 3h8l4 4v14H6zM14 3v4h4",
  stack: "M4 8l8-4 8 4-8 4zM4 12l8 4 8-4M4 16l8 4 8-4",
};

function glyph(name, cls = "glyph") {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", cls);
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", GLYPHS[name] || GLYPHS.file);
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "1.6");
  path.setAttribute("stroke-linejoin", "round");
  path.setAttribute("stroke-linecap", "round");
  svg.appendChild(path);
  return svg;
}

function kindOf(entry) {
  if (entry.directory) return "folder";
  const type = entry.contentType || "";
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("video/")) return "video";
  if (type.startsWith("audio/")) return "audio";
  if (type.startsWith("text/") || type === "application/x-subrip") return "text";
  return "file";
}

function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${bytes | 0} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });
function formatDate(ms) {
  return typeof ms === "number" ? dateFormat.format(new Date(ms)) : "";
}

function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).slice(0, 5) : "";
}

// ---- Data ----

async function getJson(path) {
  const response = await fetchWithin(API + path);
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`The library answered ${response.status}.`);
  return response.json();
}

const seg = (s) => encodeURIComponent(s);

// ---- Routes (in the location hash) ----
//   #/l/<library>/recent | folders/<path…> | collections | collection/<id>

function parseHash() {
  const parts = location.hash.replace(/^#\/?/, "").split("/").filter((p) => p.length > 0).map(decodeURIComponent);
  if (parts[0] !== "l" || parts.length < 3) return null;
  const [, library, view, ...rest] = parts;
  if (view === "recent") return { library, view };
  if (view === "folders") return { library, view, path: rest };
  if (view === "collections") return { library, view };
  if (view === "collection" && rest.length === 1) return { library, view, id: rest[0] };
  return null;
}

function hashFor(route) {
  const base = `#/l/${seg(route.library)}/${route.view}`;
  if (route.view === "folders") return base + route.path.map((p) => "/" + seg(p)).join("");
  if (route.view === "collection") return `${base}/${seg(String(route.id))}`;
  return base;
}

// ---- State ----

const state = {
  libraries: [],
  library: null,
  renderToken: 0,
};

const root = document.getElementById("root");
const main = h("main", { id: "main" });
const tabs = h("nav", { class: "tabs", "aria-label": "Views" });
const picker = h("select", { class: "library-pick", "aria-label": "Library" });

picker.addEventListener("change", () => {
  location.hash = hashFor({ library: picker.value, view: "recent" });
});

function shell() {
  const top = h(
    "header",
    { class: "top" },
    h("a", { class: "brand", href: "#/" }, h("img", { src: `${API}/brand/logo-mark.svg`, alt: "" }), h("span", {}, "KelmoZib")),
    h("div", { class: "spacer" }),
    picker,
  );
  const notice = h(
    "p",
    { class: "notice", role: "note" },
    h("strong", {}, "Shared on your network. "),
    "Everyone on this network can read these files while sharing is on.",
  );
  replaceChildren(root, h("div", { class: "app" }, top, notice, tabs, main));
}

function renderTabs(route) {
  const items = [
    ["recent", "Recent"],
    ["folders", "Folders"],
    ["collections", "Collections"],
  ];
  replaceChildren(
    tabs,
    ...items.map(([view, label]) => {
      const current = route.view === view || (view === "collections" && route.view === "collection");
      return h(
        "a",
        { class: "tab", href: hashFor({ library: route.library, view, path: [] }), "aria-current": current ? "page" : null },
        label,
      );
    }),
  );
}

function renderPicker() {
  replaceChildren(picker, ...state.libraries.map((lib) => h("option", { value: lib.id }, lib.name)));
  picker.value = state.library || "";
  picker.hidden = state.libraries.length < 2;
}

function heading(title, count, crumbs) {
  const parts = [];
  if (crumbs && crumbs.length) {
    const trail = h("nav", { class: "crumbs", "aria-label": "Path" });
    crumbs.forEach(([label, href], i) => {
      if (i) trail.appendChild(h("span", { class: "sep" }, "/"));
      trail.appendChild(h("a", { href }, label));
    });
    parts.push(trail);
  }
  parts.push(h("div", { class: "heading" }, h("h1", {}, title), count !== null ? h("span", { class: "count" }, count) : null));
  return parts;
}

function message(cls, title, text) {
  return h("div", { class: cls }, title ? h("h2", {}, title) : null, text ? h("p", {}, text) : null);
}

// ---- Cards ----

function thumbnail(entry, kind) {
  const box = h("div", { class: "thumb" });
  if (entry.previewVersion !== null && entry.previewVersion !== undefined) {
    const img = h("img", {
      alt: "",
      loading: "lazy",
      decoding: "async",
      src: `${entry.url}?thumb=${encodeURIComponent(entry.previewVersion)}`,
    });
    img.addEventListener("load", () => img.classList.add("loaded"));
    img.addEventListener("error", () => img.remove());
    box.appendChild(img);
  }
  box.appendChild(glyph(kind));
  if (!entry.directory && kind !== "image") {
    const ext = extensionOf(entry.name);
    if (ext) box.appendChild(h("span", { class: "badge" }, ext));
  }
  return box;
}

function card(entry, onOpen) {
  const kind = kindOf(entry);
  const label = entry.title || entry.name;
  const sub = entry.directory ? "Folder" : [formatSize(entry.size), formatDate(entry.modifiedMs)].filter(Boolean).join(" · ");
  const el = h(
    entry.directory ? "a" : "button",
    {
      class: `card ${entry.directory ? "folder" : "file"}`,
      href: entry.directory ? onOpen : null,
      type: entry.directory ? null : "button",
      title: entry.name,
    },
    thumbnail(entry, kind),
    h("div", { class: "meta" }, h("div", { class: "name" }, label), h("div", { class: "sub" }, sub)),
  );
  if (!entry.directory) el.addEventListener("click", () => openViewer(entry));
  return el;
}

// ---- Viewer ----

function openViewer(entry) {
  const kind = kindOf(entry);
  let media;
  if (kind === "image") media = h("img", { src: entry.url, alt: entry.title || entry.name });
  else if (kind === "video") media = h("video", { src: entry.url, controls: true, autoplay: true, playsinline: true });
  else if (kind === "audio") media = h("audio", { src: entry.url, controls: true, autoplay: true });
  else media = message("empty", entry.name, "This file opens in another application. Download it to open it.");
  const close = () => {
    viewer.remove();
    document.removeEventListener("keydown", onKey);
  };
  const onKey = (event) => {
    if (event.key === "Escape") close();
  };
  const viewer = h(
    "div",
    { class: "viewer", role: "dialog", "aria-modal": "true", "aria-label": entry.name },
    h(
      "div",
      { class: "viewer-bar" },
      h("div", { class: "viewer-title" }, entry.title || entry.name),
      h("a", { href: entry.url, download: entry.name }, "Download"),
      h("button", { type: "button", onclick: close }, "Close"),
    ),
    h("div", { class: "viewer-stage", onclick: (e) => e.target === e.currentTarget && close() }, media),
  );
  document.addEventListener("keydown", onKey);
  document.body.appendChild(viewer);
  viewer.querySelector("button").focus();
}

// ---- Views ----

async function showRecent(route, token) {
  const grid = h("div", { class: "grid" });
  const more = h("div", { class: "more" });
  const countEl = h("span", { class: "count" }, "");
  replaceChildren(main, h("div", { class: "heading" }, h("h1", {}, "Recent"), countEl), grid, more);
  let shown = 0;
  let before = null;
  const loadPage = async () => {
    replaceChildren(more, h("div", { class: "loading", role: "status", "aria-label": "Loading" }));
    const doc = await getJson(`/library/${seg(route.library)}/media${before !== null ? `?before=${before}` : ""}`);
    if (token !== state.renderToken) return;
    if (!doc) {
      replaceChildren(main, message("empty", "Not found", "This library is not shared."));
      return;
    }
    for (const entry of doc.entries) grid.appendChild(card(entry));
    shown += doc.entries.length;
    countEl.textContent = `${shown}${doc.next !== null ? "+" : ""} items`;
    if (!shown) replaceChildren(main, message("empty", "Nothing here yet", "Media of this library appear here once it holds some."));
    if (doc.next === null) {
      replaceChildren(more);
      return;
    }
    before = doc.next;
    const button = h("button", { class: "button", type: "button", onclick: () => loadPage() }, "Show more");
    replaceChildren(more, button);
    whenVisible(button, () => token === state.renderToken && button.isConnected && loadPage());
  };
  await loadPage();
}

async function showFolders(route, token) {
  const path = route.path;
  const api = path.length
    ? `/library/${seg(route.library)}/browse/${path.map(seg).join("/")}`
    : `/library/${seg(route.library)}/folders`;
  const doc = await getJson(api);
  if (token !== state.renderToken) return;
  if (!doc) {
    replaceChildren(main, message("empty", "Folder not found", "It may have been moved or renamed."));
    return;
  }
  const crumbs = [["Library", hashFor({ library: route.library, view: "folders", path: [] })]];
  path.forEach((name, i) => crumbs.push([name, hashFor({ library: route.library, view: "folders", path: path.slice(0, i + 1) })]));
  const title = path.length ? path[path.length - 1] : "Folders";
  const entries = doc.entries;
  const folders = entries.filter((e) => e.directory).length;
  const files = entries.length - folders;
  const count = [folders ? `${folders} folder${folders === 1 ? "" : "s"}` : "", files ? `${files} file${files === 1 ? "" : "s"}` : ""]
    .filter(Boolean)
    .join(" · ");
  const body = entries.length
    ? h(
        "div",
        { class: "grid" },
        entries.map((entry) =>
          card(entry, entry.directory ? hashFor({ library: route.library, view: "folders", path: [...path, entry.name] }) : null),
        ),
      )
    : message("empty", "This folder is empty", "Nothing in it is shared.");
  replaceChildren(main, ...heading(title, count || null, path.length ? crumbs : null), body);
}

async function showCollections(route, token) {
  const doc = await getJson(`/library/${seg(route.library)}/collections`);
  if (token !== state.renderToken) return;
  const list = doc ? doc.collections : [];
  const body = list.length
    ? h(
        "div",
        { class: "list" },
        list.map((c) =>
          h(
            "a",
            { class: "row", href: hashFor({ library: route.library, view: "collection", id: c.id }) },
            glyph("stack"),
            h("span", { class: "name" }, c.name),
            h("span", { class: "count" }, String(c.count)),
          ),
        ),
      )
    : message("empty", "No collections", "Collections made in KelmoZib appear here.");
  replaceChildren(main, ...heading("Collections", null, null), body);
}

async function showCollection(route, token) {
  const doc = await getJson(`/library/${seg(route.library)}/collection/${seg(String(route.id))}`);
  if (token !== state.renderToken) return;
  if (!doc) {
    replaceChildren(main, message("empty", "Collection not found", null));
    return;
  }
  const crumbs = [["Collections", hashFor({ library: route.library, view: "collections" })]];
  const count = `${doc.entries.length} item${doc.entries.length === 1 ? "" : "s"}`;
  const body = doc.entries.length
    ? h("div", { class: "grid" }, doc.entries.map((entry) => card(entry)))
    : message("empty", "This collection is empty", null);
  replaceChildren(main, ...heading(doc.name, count, crumbs), body);
}

async function render() {
  const token = ++state.renderToken;
  let route = parseHash();
  if (!route || !state.libraries.some((l) => l.id === route.library)) {
    if (!state.library) {
      replaceChildren(main, message("empty", "Nothing is shared", "No library is shared from this computer."));
      return;
    }
    location.replace(hashFor({ library: state.library, view: "recent" }));
    return;
  }
  state.library = route.library;
  renderPicker();
  renderTabs(route);
  replaceChildren(main, h("div", { class: "loading", role: "status", "aria-label": "Loading" }));
  try {
    if (route.view === "recent") await showRecent(route, token);
    else if (route.view === "folders") await showFolders(route, token);
    else if (route.view === "collections") await showCollections(route, token);
    else await showCollection(route, token);
  } catch (error) {
    if (token === state.renderToken) replaceChildren(main, message("error", "Could not load this view", String(error.message || error)));
  }
}

async function start() {
  shell();
  try {
    const doc = await getJson("/libraries");
    state.libraries = (doc && doc.libraries) || [];
    state.library = (doc && doc.activeLibraryId) || null;
  } catch (error) {
    replaceChildren(main, message("error", "Could not reach the library", String(error.message || error)));
    return;
  }
  window.addEventListener("hashchange", render);
  await render();
}

start();
