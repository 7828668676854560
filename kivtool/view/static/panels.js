// The side panels of the player: the frame table, the messages about the
// file, the palette (and the palettes under the root offered to preview
// the frames with), and the pixel under the pointer described.

import { encodePath, getBytes, getJSON } from "./api.js";
import { $, showNotice } from "./page.js";
import { frameAt } from "./stage.js";

export function buildTable(player) {
  const body = $("frames").querySelector("tbody");
  player.rows = player.anim.frames.map((f, i) => {
    const row = document.createElement("tr");
    row.dataset.index = i;
    for (const text of [i, `${f.width} × ${f.height}`, "", "", f.kind]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.append(cell);
    }
    row.addEventListener("click", () => {
      const step = player.plan().findIndex((s) => s.index === i);
      if (step >= 0) player.goTo(step);
      player.selected = i;
      player.draw();
      player.updateLabels();
    });
    body.append(row);
    return row;
  });
}

export function showMessages(player) {
  const lines = [];
  if (player.meta.warnings.length) lines.push(`Warning: ${player.meta.warnings.join("; ")}.`);
  if (player.meta.messages.length) lines.push(`The module reported: ${player.meta.messages.join("; ")}`);
  $("messages").textContent = lines.join(" ");
  $("messages").classList.toggle("warned", player.meta.warnings.length > 0);
}

// The palettes under the root folder, offered to preview the frames with.
export function offerPalettes(player) {
  const pick = $("palette-pick");
  player.previewing = 0;
  getJSON("/api/palettes")
    .then((answer) => {
      for (const rel of answer.palettes) {
        const option = document.createElement("option");
        option.value = rel;
        option.textContent = rel;
        pick.append(option);
      }
    })
    .catch(() => {});
  pick.onchange = () => preview(player, pick.value);
}

// Shows the frames rendered with the palette `rel` under the root folder
// ("" for the animation's own). No file changes, and edits stay as they are.
async function preview(player, rel) {
  const generation = ++player.previewing;
  const query = rel ? `palette=${encodeURIComponent(encodePath(rel))}` : "";
  const digest = player.digest || player.meta.digest;
  try {
    const meta = await getJSON(`/api/animation/${encodePath(player.rel)}${query ? `?${query}` : ""}`);
    if (!meta.ok) throw new Error(meta.reason);
    if (meta.digest !== digest) throw new Error("the file changed on disk since the page loaded it; open it again");
    const rgba = await getBytes(`/api/rgba/${encodePath(player.rel)}?digest=${digest}${query ? `&${query}` : ""}`);
    if (generation !== player.previewing) return;
    player.anim.setRgba(rgba);
    for (const key of ["colors", "color_count", "palette", "warnings", "messages"]) player.meta[key] = meta[key];
    buildPalette(player);
    showMessages(player);
    player.anim.placementChanged();
    player.changed();
    player.palettePicked = rel;
  } catch (error) {
    if (generation !== player.previewing) return;
    $("palette-pick").value = player.palettePicked || "";
    showNotice(`${rel || "its own palette"}: ${error.message}`, true);
  }
}

export function buildPalette(player) {
  const palette = $("palette");
  palette.replaceChildren();
  player.swatches = [];
  // Every entry the load gives: the palette's own, then the padding.
  for (let i = 0; i < player.meta.colors.length; i++) {
    const swatch = document.createElement("div");
    // Entries past the palette's own count are the load's padding.
    const color = i < player.meta.color_count ? player.meta.colors[i] : null;
    if (color) {
      swatch.style.background = `rgba(${color[0]}, ${color[1]}, ${color[2]}, ${color[3] / 255})`;
      swatch.title = `${i}: ${color.join(", ")}`;
    } else {
      swatch.className = "none";
    }
    palette.append(swatch);
    player.swatches.push(swatch);
  }
  $("palette-label").textContent = `${player.meta.color_count} ${player.meta.color_count === 1 ? "colour" : "colours"} from ${player.meta.palette || "(no palette)"}`;
}


export function inspect(player) {
  for (const swatch of player.swatches || []) swatch.classList.remove("hot");
  if (!player.pointer) return;
  const { x, y } = player.pointer;
  $("i-anchor").textContent = `${x}, ${y}`;
  const found = frameAt(player, x, y);
  if (!found) {
    for (const id of ["i-frame", "i-xy", "i-index", "i-rgba"]) $(id).textContent = "–";
    return;
  }
  const f = player.anim.frames[found.index];
  $("i-frame").textContent = `${found.index} (${f.kind})`;
  $("i-xy").textContent = `${found.fx}, ${found.fy}`;
  const p = f.rgba.subarray(found.at * 4, found.at * 4 + 4);
  $("i-rgba").textContent = `${p[0]}, ${p[1]}, ${p[2]}, ${p[3]}`;
  if (f.kind === "shadow") {
    $("i-index").textContent = "none (shadow)";
  } else if (f.plane) {
    const index = f.plane[found.at];
    $("i-index").textContent = `${index}`;
    if (player.swatches[index]) player.swatches[index].classList.add("hot");
  } else {
    $("i-index").textContent = "…";
  }
}
