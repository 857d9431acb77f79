// A small document for rendering the page's components in node's test runner: elements and text,
// attributes, events that are captured and bubble through the tree, and the focus as a browser
// keeps it (an element taken out of the page or inside a hidden box no longer has it: the body
// does). Enough for Preact to render into and for a test to press keys as the keyboard does.

type Listener = { type: string; fn: (e: TestEvent) => void; capture: boolean };

export interface TestEvent {
  type: string;
  bubbles: boolean;
  target: TestNode | TestWindow | null;
  currentTarget: TestNode | TestWindow | null;
  relatedTarget: TestNode | null;
  /** For a click: how many presses of a pointer's button (0 from the keyboard). */
  detail: number;
  defaultPrevented: boolean;
  preventDefault(): void;
  stopPropagation(): void;
  stopped: boolean;
}

function makeEvent(type: string, init: Partial<Pick<TestEvent, 'bubbles' | 'relatedTarget' | 'detail'>> = {}): TestEvent {
  return {
    type,
    bubbles: init.bubbles ?? true,
    target: null,
    currentTarget: null,
    relatedTarget: init.relatedTarget ?? null,
    detail: init.detail ?? 0,
    defaultPrevented: false,
    stopped: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
    stopPropagation() {
      this.stopped = true;
    },
  };
}

/** A pointer's event of the type given (pointerover, pointermove, ...), as a browser sends it. */
export function pointerEvent(type: string, relatedTarget: TestNode | null = null, bubbles = true): TestEvent {
  return makeEvent(type, { relatedTarget, bubbles });
}

class Listening {
  listeners: Listener[] = [];
  addEventListener(type: string, fn: (e: TestEvent) => void, opts?: boolean | { capture?: boolean }): void {
    const capture = typeof opts === 'boolean' ? opts : !!opts?.capture;
    if (!this.listeners.some((l) => l.type === type && l.fn === fn && l.capture === capture)) this.listeners.push({ type, fn, capture });
  }
  removeEventListener(type: string, fn: (e: TestEvent) => void, opts?: boolean | { capture?: boolean }): void {
    const capture = typeof opts === 'boolean' ? opts : !!opts?.capture;
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === capture));
  }
  /** Calls this target's listeners of the phase asked for. */
  fire(e: TestEvent, capture: boolean | 'both'): void {
    for (const l of [...this.listeners]) {
      if (l.type !== e.type || (capture !== 'both' && l.capture !== capture)) continue;
      e.currentTarget = this as unknown as TestNode;
      l.fn.call(this, e);
    }
  }
}

export class TestNode extends Listening {
  parentNode: TestNode | null = null;
  childNodes: TestNode[] = [];
  constructor(
    readonly nodeType: number,
    readonly ownerDocument: TestDocument | null,
  ) {
    super();
  }
  get firstChild(): TestNode | null {
    return this.childNodes[0] ?? null;
  }
  get nextSibling(): TestNode | null {
    const p = this.parentNode;
    return p ? (p.childNodes[p.childNodes.indexOf(this) + 1] ?? null) : null;
  }
  get parentElement(): TestElement | null {
    return this.parentNode instanceof TestElement ? this.parentNode : null;
  }
  get isConnected(): boolean {
    let n: TestNode | null = this;
    while (n.parentNode) n = n.parentNode;
    return n.nodeType === 9;
  }
  contains(other: TestNode | null): boolean {
    for (let n = other; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  insertBefore<T extends TestNode>(node: T, before: TestNode | null): T {
    node.remove();
    const at = before ? this.childNodes.indexOf(before) : -1;
    this.childNodes.splice(at < 0 ? this.childNodes.length : at, 0, node);
    node.parentNode = this;
    return node;
  }
  appendChild<T extends TestNode>(node: T): T {
    return this.insertBefore(node, null);
  }
  removeChild<T extends TestNode>(node: T): T {
    const at = this.childNodes.indexOf(node);
    if (at >= 0) this.childNodes.splice(at, 1);
    node.parentNode = null;
    return node;
  }
  remove(): void {
    this.parentNode?.removeChild(this);
  }
  /** Dispatches `e` at this node: captured from the window down, then bubbling back up. */
  dispatchEvent(e: TestEvent): boolean {
    e.target = this;
    const path: Listening[] = [];
    for (let n: TestNode | null = this.parentNode; n; n = n.parentNode) path.push(n);
    if (this.ownerDocument && this.isConnected) path.push(this.ownerDocument.defaultView);
    for (const n of [...path].reverse()) {
      if (e.stopped) return !e.defaultPrevented;
      n.fire(e, true);
    }
    if (!e.stopped) this.fire(e, 'both');
    if (e.bubbles) {
      for (const n of path) {
        if (e.stopped) break;
        n.fire(e, false);
      }
    }
    return !e.defaultPrevented;
  }
}

export class TestText extends TestNode {
  constructor(
    doc: TestDocument,
    public data: string,
  ) {
    super(3, doc);
  }
  get textContent(): string {
    return this.data;
  }
}

export class TestElement extends TestNode {
  readonly attributes = new Map<string, string>();
  readonly style = { cssText: '', setProperty: () => undefined };
  readonly namespaceURI = 'http://www.w3.org/1999/xhtml';
  constructor(
    doc: TestDocument,
    readonly localName: string,
  ) {
    super(1, doc);
  }
  get tagName(): string {
    return this.localName.toUpperCase();
  }
  setAttribute(name: string, value: unknown): void {
    this.attributes.set(name.toLowerCase(), String(value));
  }
  getAttribute(name: string): string | null {
    return this.attributes.get(name.toLowerCase()) ?? null;
  }
  hasAttribute(name: string): boolean {
    return this.attributes.has(name.toLowerCase());
  }
  removeAttribute(name: string): void {
    this.attributes.delete(name.toLowerCase());
  }
  get hidden(): boolean {
    return this.hasAttribute('hidden');
  }
  set hidden(on: boolean) {
    if (on) this.setAttribute('hidden', '');
    else this.removeAttribute('hidden');
  }
  get disabled(): boolean {
    return this.hasAttribute('disabled');
  }
  set disabled(on: boolean) {
    if (on) this.setAttribute('disabled', '');
    else this.removeAttribute('disabled');
  }
  get textContent(): string {
    return this.childNodes.map((c) => (c as TestElement | TestText).textContent).join('');
  }
  /** The elements below this one (in document order) that `match` accepts. */
  findAll(match: (e: TestElement) => boolean): TestElement[] {
    const out: TestElement[] = [];
    const walk = (n: TestNode) => {
      for (const c of n.childNodes) {
        if (!(c instanceof TestElement)) continue;
        if (match(c)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  /** Whether the element is drawn: in the page and inside no hidden box. */
  get shown(): boolean {
    if (!this.isConnected) return false;
    for (let e: TestElement | null = this; e; e = e.parentElement) if (e.hidden) return false;
    return true;
  }
  focus(): void {
    this.ownerDocument!.moveFocus(this);
  }
  blur(): void {
    if (this.ownerDocument!.activeElement === this) this.ownerDocument!.moveFocus(null);
  }
  /** A click: from the keyboard (Enter or Space on a focused button) unless `presses` is given. */
  click(presses = 0): void {
    this.dispatchEvent(makeEvent('click', { detail: presses }));
  }
}

export class TestWindow extends Listening {
  constructor(readonly document: TestDocument) {
    super();
  }
}

export class TestDocument extends TestNode {
  readonly documentElement: TestElement;
  readonly body: TestElement;
  readonly defaultView: TestWindow;
  private focused: TestElement | null = null;
  constructor() {
    super(9, null);
    (this as { ownerDocument: TestDocument | null }).ownerDocument = null;
    this.documentElement = this.appendChild(new TestElement(this, 'html'));
    this.body = this.documentElement.appendChild(new TestElement(this, 'body'));
    this.defaultView = new TestWindow(this);
  }
  createElement(tag: string): TestElement {
    return new TestElement(this, tag);
  }
  createElementNS(_ns: string | null, tag: string): TestElement {
    return new TestElement(this, tag);
  }
  createTextNode(data: string): TestText {
    return new TestText(this, String(data));
  }
  /** The element the keyboard is on: the body when the one focused is gone or hidden. */
  get activeElement(): TestElement {
    return this.focused && this.focused.shown ? this.focused : this.body;
  }
  moveFocus(to: TestElement | null): void {
    const from = this.focused && this.focused.shown ? this.focused : null;
    if (to === from) return;
    this.focused = to;
    if (from) from.dispatchEvent(makeEvent('focusout', { relatedTarget: to }));
    if (to) to.dispatchEvent(makeEvent('focusin', { relatedTarget: from }));
  }
  override dispatchEvent(e: TestEvent): boolean {
    e.target = this;
    this.defaultView.fire(e, true);
    this.fire(e, 'both');
    if (e.bubbles) this.defaultView.fire(e, false);
    return !e.defaultPrevented;
  }
}

/** Makes a new document the global one (document, window and the node classes a component
 *  checks against); answers it. */
export function installDocument(): TestDocument {
  const doc = new TestDocument();
  const g = globalThis as Record<string, unknown>;
  g.document = doc;
  g.window = doc.defaultView;
  g.Node = TestNode;
  g.Element = TestElement;
  g.HTMLElement = TestElement;
  return doc;
}
