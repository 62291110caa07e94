// jsdom has no pointer events. Preact listens for the lower-case event name
// only when the element knows the matching handler property, so declare them;
// tests then dispatch MouseEvents named "pointerdown" and the like.
for (const name of [
  'onpointerdown',
  'onpointerup',
  'onpointermove',
  'onpointerenter',
  'onpointerleave',
  'onpointercancel',
  'onlostpointercapture',
]) {
  if (!(name in HTMLElement.prototype)) {
    Object.defineProperty(HTMLElement.prototype, name, { value: null, writable: true, configurable: true });
  }
}
