// Encodes texts with an independent tokenizer.json implementation, for comparison with ours.
//   node encode_with_checker.mjs <checker module> <tokenizer.json> <texts.json>
// Prints a JSON list with one {"ids": [...], "tokens": [...]} per text, or exits with 1 and a
// message on standard error.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modulePath, tokenizerPath, textsPath] = process.argv.slice(2);
if (!textsPath) {
  process.stderr.write("usage: encode_with_checker.mjs <module> <tokenizer.json> <texts.json>\n");
  process.exit(2);
}
try {
  const { Tokenizer } = await import(pathToFileURL(modulePath).href);
  const file = JSON.parse(readFileSync(tokenizerPath, "utf8"));
  // The checker insists on every component key; absent ones mean "none" in the format.
  for (const key of ["normalizer", "pre_tokenizer", "post_processor", "decoder"]) {
    if (!(key in file)) file[key] = null;
  }
  file.added_tokens ??= [];
  // It reads the merges in the form of the first one; a list mixing "a b" texts and [a, b] pairs
  // is handed to it as pairs.
  const merges = file.model?.merges;
  if (Array.isArray(merges) && new Set(merges.map((m) => typeof m)).size > 1) {
    file.model.merges = merges.map((m) => (typeof m === "string" ? [m.slice(0, m.indexOf(" ")), m.slice(m.indexOf(" ") + 1)] : m));
  }
  // Its word-level model takes the unknown token from the side configuration.
  const config = file.model?.type === "WordLevel" ? { unk_token: file.model.unk_token } : {};
  const tokenizer = new Tokenizer(file, config);
  const texts = JSON.parse(readFileSync(textsPath, "utf8"));
  const out = texts.map((text) => {
    const e = tokenizer.encode(text, { add_special_tokens: false });
    return { ids: e.ids, tokens: e.tokens };
  });
  process.stdout.write(JSON.stringify(out));
} catch (e) {
  process.stderr.write(`${e?.stack ?? e}\n`);
  process.exit(1);
}
