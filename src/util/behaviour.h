// The one switch between the faces of flowsieve. The Python module keeps
// the behaviour it documents; the command (and the faces to come) get the
// full behaviour, which reads more of what analysts have:
//   - compressed captures (gzip, zstd, lz4, xz), recognised by their magic
//     bytes and read as streams, and split files named without the
//     compression suffix.
// Everything else is the same in both. Callers choose once, in the options
// of a run; the core reads it where the behaviours part.
#pragma once

namespace flowsieve {

enum class Behaviour { kModule, kFull };

}  // namespace flowsieve
