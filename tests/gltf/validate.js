// Validates a binary glTF file; prints one JSON line: the error count and the
// codes of every message, so the caller can check which ones are allowed.
const fs = require('fs');
const validator = require('gltf-validator');
const data = new Uint8Array(fs.readFileSync(process.argv[2]));
validator.validateBytes(data, { maxIssues: 0 }).then((report) => {
  const codes = report.issues.messages.map((m) => m.code);
  console.log(JSON.stringify({ errors: report.issues.numErrors, codes }));
}, (error) => {
  console.log(JSON.stringify({ errors: -1, codes: [String(error)] }));
});
