// The stage: a player's step drawn on its canvas around the anchor (the
// backdrop, the frames, the onion skin, the frames' bounds, the anchor's
// cross), and a point of the canvas taken back to the frames under it.

import { $ } from "./page.js";

const MARGIN = 8; // pixels of room around the frames, for moving them
const CHECKER = 8; // backdrop squares, in screen pixels

// The area shown: the frames as loaded, with room around them, grown to
// whatever the frames cover now.
export function stageView(player) {
  const base = player.baseBox;
  let left = base.left - MARGIN, top = base.top - MARGIN;
  let right = base.left + base.width + MARGIN, bottom = base.top + base.height + MARGIN;
  const box = player.anim.box();
  if (box) {
    left = Math.min(left, box.left);
    top = Math.min(top, box.top);
    right = Math.max(right, box.left + box.width);
    bottom = Math.max(bottom, box.top + box.height);
  }
  left = Math.min(left, -MARGIN);
  top = Math.min(top, -MARGIN);
  right = Math.max(right, MARGIN);
  bottom = Math.max(bottom, MARGIN);
  return { left, top, width: right - left, height: bottom - top };
}

// How many screen pixels a pixel of the frames may take for the player's
// frames to fit the window beside the side panels (1 to 8).
export function fittingZoom(player) {
  const fit = Math.floor((window.innerWidth - 420) / (player.baseBox.width + 2 * MARGIN));
  return Math.max(1, Math.min(8, fit));
}

export function drawStage(player) {
  const view = stageView(player);
  const z = player.zoom;
  player.shown = view;
  const width = view.width * z, height = view.height * z;
  const stage = player.stage;
  if (stage.width !== width || stage.height !== height) {
    stage.width = width;
    stage.height = height;
  }
  const ctx = player.ctx;
  ctx.imageSmoothingEnabled = false;
  ctx.globalAlpha = 1;
  if ($("backdrop").value === "checker") {
    ctx.fillStyle = checker(player);
    ctx.fillRect(0, 0, width, height);
  } else {
    ctx.fillStyle = $("backdrop-color").value;
    ctx.fillRect(0, 0, width, height);
  }
  const plan = player.plan();
  const step = player.currentStep();
  const composed = player.anim.compose(player.layers(step));
  if (composed) blit(player, composed, view);
  // The onion skin: the frame of the step before, faint, over this one
  // (under it, an opaque background would hide it).
  if ($("show-onion").checked && plan.length > 1) {
    const before = plan[(player.step - 1 + plan.length) % plan.length];
    const ghost = player.anim.compose([before.index]);
    ctx.globalAlpha = 0.4;
    if (ghost) blit(player, ghost, view);
    ctx.globalAlpha = 1;
  }
  const half = 0.5;
  if ($("show-bounds").checked) {
    ctx.lineWidth = 1;
    for (const i of player.layers(step).concat(player.selected !== null ? [player.selected] : [])) {
      const f = player.anim.frames[i];
      if (!f.width || !f.height) continue;
      ctx.strokeStyle = i === player.selected ? "#f0b429" : "#4fc3f7";
      ctx.strokeRect((player.anim.xs[i] - view.left) * z + half, (player.anim.ys[i] - view.top) * z + half, f.width * z - 1, f.height * z - 1);
    }
  }
  if ($("show-anchor").checked) {
    const ax = (0 - view.left) * z, ay = (0 - view.top) * z;
    ctx.lineWidth = 1;
    ctx.strokeStyle = "#ff2d55";
    ctx.beginPath();
    ctx.moveTo(ax - 6 * z, ay + half);
    ctx.lineTo(ax + 6 * z, ay + half);
    ctx.moveTo(ax + half, ay - 6 * z);
    ctx.lineTo(ax + half, ay + 6 * z);
    ctx.stroke();
  }
}

function checker(player) {
  if (!player.checkerPattern) {
    const tile = document.createElement("canvas");
    tile.width = tile.height = 2 * CHECKER;
    const t = tile.getContext("2d");
    t.fillStyle = "#b4b4b4";
    t.fillRect(0, 0, 2 * CHECKER, 2 * CHECKER);
    t.fillStyle = "#8a8a8a";
    t.fillRect(CHECKER, 0, CHECKER, CHECKER);
    t.fillRect(0, CHECKER, CHECKER, CHECKER);
    player.checkerPattern = player.ctx.createPattern(tile, "repeat");
  }
  return player.checkerPattern;
}

function blit(player, composed, view) {
  const z = player.zoom;
  player.ctx.drawImage(composed.canvas, (composed.box.left - view.left) * z, (composed.box.top - view.top) * z, composed.box.width * z, composed.box.height * z);
}

// The anchor-relative point of the frames under a pointer event.
export function anchorPoint(player, event) {
  const stage = player.stage;
  const rect = stage.getBoundingClientRect();
  const sx = (event.clientX - rect.left) * (stage.width / rect.width);
  const sy = (event.clientY - rect.top) * (stage.height / rect.height);
  return { x: Math.floor(sx / player.zoom) + player.shown.left, y: Math.floor(sy / player.zoom) + player.shown.top };
}

// The topmost frame of the player's step with a painted pixel at
// anchor-relative (x, y): its index and the pixel's place in it; null for
// none.
export function frameAt(player, x, y) {
  const layers = player.layers(player.currentStep());
  for (let k = layers.length - 1; k >= 0; k--) {
    const i = layers[k];
    const f = player.anim.frames[i];
    const fx = x - player.anim.xs[i], fy = y - player.anim.ys[i];
    if (fx < 0 || fy < 0 || fx >= f.width || fy >= f.height) continue;
    const at = fy * f.width + fx;
    const painted = f.mask ? f.mask[at] : f.rgba[at * 4 + 3] > 0;
    if (painted) return { index: i, fx, fy, at };
  }
  return null;
}
