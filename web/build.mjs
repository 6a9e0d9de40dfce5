// Builds the browser application into one folder that the service compiles in:
//   node build.mjs OUT_DIR
// OUT_DIR gets index.html, assets/index.js, assets/live-worker.js (the shared worker that
// holds the connections of all tabs), assets/index.css, the two Inter fonts, the
// three images and the seven manuals. Assets keep plain names here: the embed step
// tags them by content and rewrites the references, once.
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUT_DIR');
  process.exit(2);
}

let esbuild;
try {
  esbuild = await import('esbuild');
} catch {
  console.error('web/node_modules is missing: run scripts/setup (npm ci in web/)');
  process.exit(1);
}

// The compressed script must stay small enough to load at once on a tablet.
const BUNDLE_BUDGET = 150 * 1024;

// A translation of a key English no longer has is dead weight; it is reported, not
// fatal, since branches that add and drop keys merge in either order. That every
// language holds every key is a test (web/tests/strings.test.mjs).
const { en } = await import('./src/strings-en.js');
const translations = await import('./src/strings.js');
for (const [lang, table] of Object.entries(translations)) {
  const unknown = Object.keys(table).filter((k) => !(k in en));
  if (unknown.length) console.warn(`${lang} UI strings without an English original: ${unknown.join(', ')}`);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
mkdirSync(join(out, 'manual'), { recursive: true });

const common = { bundle: true, minify: true, write: true, logLevel: 'warning', legalComments: 'none' };
// The page's module, and the shared worker's classic script.
for (const [entry, file, format] of [['main.js', 'index.js', 'esm'], ['worker.js', 'live-worker.js', 'iife']])
  await esbuild.build({
    ...common,
    entryPoints: [join(here, 'src', entry)],
    outfile: join(out, 'assets', file),
    format,
    target: ['chrome100', 'safari15', 'firefox100'],
  });
await esbuild.build({
  ...common,
  entryPoints: [join(here, 'src/styles.css')],
  outfile: join(out, 'assets/index.css'),
  external: ['/assets/*'],
});

const fonts = join(here, 'node_modules/@fontsource-variable/inter/files');
for (const style of ['normal', 'italic'])
  copyFileSync(join(fonts, `inter-latin-wght-${style}.woff2`), join(out, `assets/inter-latin-wght-${style}.woff2`));
for (const name of readdirSync(join(here, 'public'))) copyFileSync(join(here, 'public', name), join(out, name));
// Each manual is its language's <main> in the one page frame; the title is its heading.
// Above it, links back to the application and to the manual in the other languages.
const { LANGUAGES } = await import('./src/i18n.js');
const tables = { en, ...translations };
const frame = readFileSync(join(here, 'manual/page.html'), 'utf8');
// The example of the mail settings is the same in every language.
const feedbackCfg = `<pre><code>${readFileSync(join(here, 'manual/feedback.cfg'), 'utf8').trim()}</code></pre>`;
for (const lang of Object.keys(LANGUAGES)) {
  const main = readFileSync(join(here, `manual/${lang}.html`), 'utf8').trim().replace('{{feedback.cfg}}', feedbackCfg);
  const title = /<h1>(?:<img[^>]*>)?\s*([^<]+)<\/h1>/.exec(main)[1].trim();
  const others = Object.entries(LANGUAGES).filter(([code]) => code !== lang)
    .map(([code, name]) => `<a href="/manual/user_manual_${code}.html" hreflang="${code}" lang="${code}">${name}</a>`).join(' · ');
  const nav = `<nav class="site"><a href="/" rel="home">← ${tables[lang]['man.backToApp']}</a><span>${tables[lang]['man.other']} ${others}</span></nav>`;
  const page = frame.replace('{{lang}}', lang).replace('{{title}}', title).replace('{{nav}}', nav).replace('{{main}}', () => main);
  writeFileSync(join(out, `manual/user_manual_${lang}.html`), page);
}
writeFileSync(join(out, 'index.html'), readFileSync(join(here, 'src/index.html')));

const sizes = {};
for (const name of ['assets/index.js', 'assets/index.css']) {
  const bytes = readFileSync(join(out, name));
  sizes[name] = { raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
}
writeFileSync(join(out, '..', 'web-sizes.json'), JSON.stringify(sizes, null, 2) + '\n');
const js = sizes['assets/index.js'];
if (js.gzip > BUNDLE_BUDGET) {
  console.error(`script bundle is ${js.gzip} bytes compressed, over the budget of ${BUNDLE_BUDGET}`);
  process.exit(1);
}
