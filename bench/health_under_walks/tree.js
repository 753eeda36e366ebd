// Makes the tree both sides walk: `folders` folders of `files` empty files each.
//
//   node tree.js <root> <folders> <files>
'use strict';
const fs = require('fs');
const path = require('path');

const [root, folders, files] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
for (let d = 0; d < folders; d++) {
  const folder = path.join(root, `d${d}`);
  fs.mkdirSync(folder, { recursive: true });
  for (let f = 0; f < files; f++) fs.closeSync(fs.openSync(path.join(folder, `f${f}.txt`), 'w'));
}
