// The page's start: loads the codec, then wires the controls of the player
// and the maker.
import * as makerPart from './maker.js';
import * as playerPart from './player.js';
import { initSimulator } from './simulator.js';
import { $, showTab } from './ui.js';
import { codec, loadCodec } from './wasm.js';

const { player } = playerPart;

function onDrop(panel, handler) {
  panel.addEventListener('dragover', (e) => {
    e.preventDefault();
    panel.classList.add('dragging');
  });
  panel.addEventListener('dragleave', () => panel.classList.remove('dragging'));
  panel.addEventListener('drop', (e) => {
    e.preventDefault();
    panel.classList.remove('dragging');
    if (e.dataTransfer && e.dataTransfer.files.length) handler(e.dataTransfer.files);
  });
}

// The keys of the player, also when the seek bar or the plot has the focus.
function onKey(e) {
  if ($('player').hidden) return;
  const t = e.target;
  const seekBar = t.id === 'seek';
  if (!seekBar && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) {
    return;
  }
  if (e.key === ' ' && (seekBar || t.tagName !== 'BUTTON')) {
    e.preventDefault();
    if (player.playing) playerPart.stop();
    else playerPart.play();
  } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
    e.preventDefault();
    playerPart.step(e.key === 'ArrowLeft' ? -1 : 1);
  }
}

function wire() {
  $('tab-player').onclick = () => {
    showTab('player');
    playerPart.refit();
  };
  $('tab-maker').onclick = () => showTab('maker');
  $('movie-file').onchange = (e) => {
    if (e.target.files[0]) playerPart.openMovieFile(e.target.files[0]);
    e.target.value = '';
  };
  onDrop($('player'), (files) => playerPart.openMovieFile(files[0]));
  $('play').onclick = () => (player.playing ? playerPart.stop() : playerPart.play());
  $('step-back').onclick = () => playerPart.step(-1);
  $('step-forward').onclick = () => playerPart.step(1);
  $('seek').oninput = (e) => playerPart.seek(Number(e.target.value));
  $('plot').onclick = (e) => {
    const k = playerPart.plotFrameAt(e.offsetX);
    if (k >= 0) {
      playerPart.stop();
      playerPart.seek(k);
    }
  };
  $('speed').oninput = () => playerPart.takeSpeed();
  $('zoom').onchange = () => playerPart.refit();
  window.addEventListener('resize', () => playerPart.refit());
  $('look').onchange = () => {
    playerPart.render();
    makerPart.preview();
  };
  $('save-png').onclick = () => playerPart.savePng();
  $('save-header').onclick = () => playerPart.saveHeader();
  $('save-video').onclick = () => playerPart.saveVideo();
  $('save-gif').onclick = () => playerPart.saveGif();
  document.addEventListener('keydown', onKey);

  $('source-file').onchange = (e) => {
    makerPart.openSource(e.target.files);
    e.target.value = '';
  };
  onDrop($('maker'), (files) => makerPart.openSource(files));
  $('preset').onchange = () => {
    const v = $('preset').value;
    if (v === 'custom') return;
    const semi = v.endsWith('s');
    const [w, h] = v.replace('s', '').split('x').map(Number);
    $('width').value = w;
    $('height').value = h;
    const f = codec.facts;
    if (semi) $('kind').value = String(f.convertSemi);
    else if (Number($('kind').value) === f.convertSemi) $('kind').value = String(f.convertPbmRaw);
    makerPart.updatePreviewRange();
    makerPart.preview();
  };
  const custom = () => {
    $('preset').value = 'custom';
    makerPart.preview();
  };
  $('width').oninput = custom;
  $('height').oninput = custom;
  $('kind').onchange = makerPart.preview;
  $('fit').onchange = makerPart.preview;
  $('dither').onchange = makerPart.preview;
  $('max-bytes').oninput = makerPart.checkBudget;
  $('fps').oninput = () => {
    makerPart.updatePreviewRange();
    makerPart.preview();
  };
  $('threshold').oninput = () => {
    $('threshold-value').textContent = $('threshold').value;
    makerPart.preview();
  };
  $('preview-at').oninput = makerPart.preview;
  $('make').onclick = () => makerPart.make();
  $('cancel').onclick = () => makerPart.cancel();
}

// Resolves to true once the page works, false when the codec did not load.
export const ready = loadCodec()
  .then(() => {
    $('loading').hidden = true;
    // The select's values are the codec's conversion numbers.
    $('kind-pbm').value = String(codec.facts.convertPbm);
    $('kind-raw').value = String(codec.facts.convertPbmRaw);
    $('kind-semi').value = String(codec.facts.convertSemi);
    wire();
    makerPart.initMaker();
    playerPart.renderEmpty();
    initSimulator();
    return true;
  })
  .catch((e) => {
    $('loading').textContent = `The codec could not be loaded: ${e.message || e}`;
    return false;
  });
