// The player: one animation's steps played on the stage around the anchor
// (stage.js draws them), with the side panels (panels.js: the frame table,
// the palette, the pixel under the pointer), its buttons and its keys.
// Editing (editing.js) builds on it.

import { encodePath, getBytes } from "./api.js";
import { $, clamp, showNotice } from "./page.js";
import { buildPalette, buildTable, inspect, offerPalettes, showMessages } from "./panels.js";
import { anchorPoint, drawStage, fittingZoom, frameAt } from "./stage.js";

export class Player {
  constructor(rel, animation) {
    this.rel = rel;
    this.anim = animation;
    this.meta = animation.meta;
    this.mode = animation.meta.plans.under ? "under" : "steps";
    this.step = 0;
    this.playing = true;
    this.fps = 10;
    this.zoom = 2;
    this.selected = null;
    this.pointer = null;
    this.drag = null; // a frame being dragged (editing): playing waits for it
    this.baseBox = animation.box();
    this.stage = $("stage");
    this.ctx = this.stage.getContext("2d");
  }

  plan() {
    return this.anim.plan(this.mode);
  }

  currentStep() {
    const plan = this.plan();
    return plan[((this.step % plan.length) + plan.length) % plan.length];
  }

  layers(step) {
    return this.anim.layers(step, $("show-background").checked);
  }

  // Starts playing; false when there is nothing to play (the notice says why).
  start() {
    if (!this.meta.plans.under) {
      $("shadows").querySelector("option[value=under]").disabled = true;
      $("shadows").value = "steps";
      if (this.meta.plans.under_reason) $("shadows").title = this.meta.plans.under_reason;
    }
    if (!this.meta.has_background) $("show-background").disabled = true;
    if (!this.plan().length) {
      showNotice(`${this.rel}: ${this.meta.plans.steps_reason || "nothing to play"}`, true);
      return false;
    }
    showMessages(this);
    this.zoom = fittingZoom(this);
    $("zoom").value = this.zoom;
    buildTable(this);
    buildPalette(this);
    offerPalettes(this);
    this.wire();
    this.selected = this.currentStep().index;
    this.changed();
    this.lastTick = performance.now();
    requestAnimationFrame((now) => this.tick(now));
    this.warm();
    // The index planes, for the inspector, once the frames play.
    getBytes(`/api/indices/${encodePath(this.rel)}?digest=${this.meta.digest}`)
      .then((bytes) => this.anim.setIndices(bytes))
      .catch(() => {});
    return true;
  }

  tick(now) {
    if (this.playing && !this.drag) {
      const every = 1000 / this.fps;
      if (now - this.lastTick >= every) {
        this.lastTick = now - ((now - this.lastTick) % every);
        this.step = (this.step + 1) % this.plan().length;
        this.selected = this.currentStep().index;
        this.draw();
        this.updateLabels();
      }
    } else {
      this.lastTick = now;
    }
    requestAnimationFrame((t) => this.tick(t));
  }

  goTo(step) {
    const n = this.plan().length;
    this.step = ((step % n) + n) % n;
    this.selected = this.currentStep().index;
    this.draw();
    this.updateLabels();
  }

  draw() {
    drawStage(this);
  }

  // The topmost frame of the step painted at anchor-relative (x, y).
  hit(x, y) {
    return frameAt(this, x, y);
  }

  // The pixel under the pointer, described in its panel.
  inspect() {
    inspect(this);
  }

  updateLabels() {
    const plan = this.plan();
    const step = this.currentStep();
    $("step-label").textContent = `step ${this.step + 1} / ${plan.length}`;
    const shown = new Set(this.layers(step));
    this.rows.forEach((row, i) => {
      row.classList.toggle("shown", shown.has(i));
      row.classList.toggle("selected", i === this.selected);
      row.children[2].textContent = this.anim.xs[i];
      row.children[3].textContent = this.anim.ys[i];
    });
    $("play").textContent = this.playing ? "Pause" : "Play";
    $("zoom-label").textContent = `${this.zoom}×`;
  }

  warm() {
    this.anim.warm(() => this.plan().map((step) => this.layers(step)));
  }

  changed() {
    if (!this.drag) this.warm();
    this.draw();
    this.updateLabels();
    this.inspect();
  }

  wire() {
    const stage = this.stage;
    stage.addEventListener("pointermove", (event) => {
      this.pointer = anchorPoint(this, event);
      this.pointerMoved();
      this.inspect();
    });
    stage.addEventListener("pointerleave", () => {
      if (!this.drag) {
        this.pointer = null;
        this.inspect();
      }
    });
    stage.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      const focusing = document.activeElement !== stage;
      stage.focus();
      const at = anchorPoint(this, event);
      const found = this.hit(at.x, at.y);
      // A click that brings the focus to the stage, on the background or on
      // nothing, only focuses it: the background is not selected (the arrow
      // keys would then move it) nor is the selected frame dragged.
      if (focusing && (!found || this.anim.frames[found.index].kind === "background")) {
        event.preventDefault();
        return;
      }
      this.pressed(event, at, found);
    });

    $("play").onclick = () => {
      this.playing = !this.playing;
      this.updateLabels();
    };
    $("back").onclick = () => {
      this.playing = false;
      this.goTo(this.step - 1);
    };
    $("forward").onclick = () => {
      this.playing = false;
      this.goTo(this.step + 1);
    };
    $("fps").onchange = () => {
      this.fps = clamp(Number($("fps").value) || 10, 1, 60);
      $("fps").value = this.fps;
    };
    $("zoom").oninput = () => {
      this.zoom = Number($("zoom").value);
      this.changed();
    };
    for (const id of ["backdrop", "backdrop-color", "show-background", "show-anchor", "show-bounds", "show-onion"]) {
      $(id).addEventListener("input", () => this.changed());
    }
    $("shadows").onchange = () => {
      const index = this.currentStep().index;
      this.mode = $("shadows").value;
      const step = this.plan().findIndex((s) => s.index === index);
      this.step = Math.max(0, step);
      this.changed();
    };
    document.addEventListener("keydown", (event) => this.key(event));
  }

  // The pointer moved over the stage (to this.pointer).
  pointerMoved() {}

  // A press on the stage at `at`, on the frame `found` (null for none).
  pressed(event, at, found) {
    if (!found) return;
    this.selected = found.index;
    this.draw();
    this.updateLabels();
  }

  toggle(id) {
    const box = $(id);
    if (!box.disabled) box.checked = !box.checked;
    this.changed();
  }

  key(event) {
    if (typing(event)) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    switch (event.key) {
      case " ":
        event.preventDefault();
        $("play").click();
        break;
      case ",":
        $("back").click();
        break;
      case ".":
        $("forward").click();
        break;
      case "+":
      case "=":
        this.zoom = Math.min(8, this.zoom + 1);
        $("zoom").value = this.zoom;
        this.changed();
        break;
      case "-":
        this.zoom = Math.max(1, this.zoom - 1);
        $("zoom").value = this.zoom;
        this.changed();
        break;
      case "b":
      case "B":
        this.toggle("show-background");
        break;
      case "a":
      case "A":
        this.toggle("show-anchor");
        break;
      case "f":
      case "F":
        this.toggle("show-bounds");
        break;
      case "o":
      case "O":
        this.toggle("show-onion");
        break;
      case "s":
      case "S":
        if (this.meta.plans.under) {
          $("shadows").value = this.mode === "under" ? "steps" : "under";
          $("shadows").onchange();
        }
        break;
      default:
        break;
    }
  }
}

// A key that goes to a field being typed in (or a list), not to the player.
export function typing(event) {
  const target = event.target;
  const field = target instanceof HTMLInputElement && target.type !== "checkbox" && target.type !== "range";
  return field || target instanceof HTMLSelectElement;
}
