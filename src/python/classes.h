// The Python classes Archive, Flow and Packet over an opened archive.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "archive/reader.h"
#include "python/convert.h"

namespace flowsieve::python {

// Creates the three classes; returns false with an exception set. Adds them
// to module in the order Archive, Flow, Packet.
bool add_classes(PyObject* module);

// A new Archive over reader. When temp_path is given the object owns that
// file and removes it when destroyed.
PyObject* new_archive(std::shared_ptr<const archive::ArchiveReader> reader,
                      std::optional<std::string> temp_path);

}  // namespace flowsieve::python
