// Page scaffolding shared by the pages.

import {h, fill, notAvailable, waiting} from './dom.js';
import {live} from './stream.js';

export function pageHead(title, sub, ...extra) {
  return h('div', {class: 'page-head'},
    h('div', null, h('h1', null, title), sub ? h('p', {class: 'sub'}, sub) : null),
    extra.length ? h('div', {class: 'actions'}, ...extra) : null);
}

// What to show for a section the current frame lacks: "not available" once the frame is known
// to belong to this page's view, "waiting" before that.
export function absent(what, confirmed) {
  return confirmed ? notAvailable(what) : waiting();
}

// Calls render(frame, confirmed) now (frame null when none arrived yet) and for every frame;
// returns the function that stops it.
export function onFrames(render) {
  const draw = (f) => render(f, live.confirmed);
  draw(live.last);
  return live.subscribe(draw);
}

// A container whose content is replaced on every frame.
export function slot(attrs) {
  return h('div', attrs || null);
}

export {fill};
