// The extension module `flowsieve`: argument conversion and the module
// functions. All packet work happens in the core; this layer converts
// arguments, calls it, builds the result objects and maps failures to
// exceptions.
#include <unistd.h>

#include "archive/builder.h"
#include "archive/query.h"
#include "python/classes.h"
#include "python/convert.h"
#include "split/driver.h"

namespace flowsieve::python {
namespace {

// Converts an optional argument; one that was not given keeps its default.
// Ctrl-C, or any pending signal whose handler raises, stops a running
// operation: the core asks this on the calling thread, which holds the GIL.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

// A null obj means the caller left the argument out: the result is true and *out is untouched.
// None is not treated as omitted; it goes to convert like any other value, and the converters used
// here refuse it with TypeError.
template <class T>
bool optional(PyObject* obj, const char* name, T* out, bool (*convert)(PyObject*, const char*, T*)) {
  return !obj || convert(obj, name, out);
}

PyObject* split(PyObject*, PyObject* args, PyObject* kwargs) {
  // The names must stay in step with the format string and the pointers passed to the parser: two
  // required arguments before the bar, six optional ones after it.
  static const char* keywords[] = {"input_path", "output_dir", "strategy", "max_sessions",
                                   "buffer_bytes", "ip_filters", "port_filters", "output_type",
                                   nullptr};
  // The optional pointers start as null because the parser leaves them untouched when the argument
  // is absent. The two required ones are set whenever parsing succeeds.
  PyObject *input_path, *output_dir, *strategy = nullptr, *max_sessions = nullptr,
                                     *buffer_bytes = nullptr, *ip_filters = nullptr,
                                     *port_filters = nullptr, *output_type = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOOO:split", const_cast<char**>(keywords),
                                   &input_path, &output_dir, &strategy, &max_sessions,
                                   &buffer_bytes, &ip_filters, &port_filters, &output_type)) {
    return nullptr;
  }
  // Converted in parameter order, so that the first bad one is reported.
  SplitOptions o;
  if (!to_text(input_path, "input_path", &o.input_path) ||
      !to_text(output_dir, "output_dir", &o.output_dir) ||
      !optional(strategy, "strategy", &o.strategy, to_text) ||
      !optional(max_sessions, "max_sessions", &o.max_sessions, to_u32) ||
      !optional(buffer_bytes, "buffer_bytes", &o.buffer_bytes, to_u64) ||
      !optional(ip_filters, "ip_filters", &o.ip_filters, to_text_list) ||
      !optional(port_filters, "port_filters", &o.port_filters, to_u16_list) ||
      !optional(output_type, "output_type", &o.output_type, to_text)) {
    return nullptr;
  }
  o.should_stop = signal_raised;
  // The GIL must stay held during this call, because should_stop may run Python signal handlers.
  // If a handler raises and the core reports kStopped, raise_error leaves the handler's exception
  // in place.
  Status done = guarded([&] { return split_capture(o); });
  if (!done) return raise_error(done.error());
  Py_RETURN_NONE;
}

// Follows the same route as split, with archive::BuildOptions: parse, convert in parameter order,
// then make one guarded core call.
PyObject* create_archive(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input_path", "output_path", "strategy", "max_sessions",
                                   "ip_filters", "port_filters", nullptr};
  PyObject *input_path, *output_path, *strategy = nullptr, *max_sessions = nullptr,
                                      *ip_filters = nullptr, *port_filters = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:create_archive",
                                   const_cast<char**>(keywords), &input_path, &output_path,
                                   &strategy, &max_sessions, &ip_filters, &port_filters)) {
    return nullptr;
  }
  archive::BuildOptions o;
  // A value of the wrong type or range still raises, although a good one has no effect on the
  // result.
  uint32_t unused_max_sessions;  // converted as specified; an archive keeps every flow
  if (!to_text(input_path, "input_path", &o.input_path) ||
      !to_text(output_path, "output_path", &o.output_path) ||
      !optional(strategy, "strategy", &o.strategy, to_text) ||
      !optional(max_sessions, "max_sessions", &unused_max_sessions, to_u32) ||
      !optional(ip_filters, "ip_filters", &o.ip_filters, to_text_list) ||
      !optional(port_filters, "port_filters", &o.port_filters, to_u16_list)) {
    return nullptr;
  }
  o.should_stop = signal_raised;
  Status done = guarded([&] { return archive::build_archive(o); });
  if (!done) return raise_error(done.error());
  Py_RETURN_NONE;
}

// Builds a whole archive in a temporary file, reopens it through the reader and returns it as an
// Archive. The strategy and filters go to the build step only; the reader is given just the path.
PyObject* read_flows(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input_path", "strategy", "max_sessions", "ip_filters",
                                   "port_filters", nullptr};
  PyObject *input_path, *strategy = nullptr, *max_sessions = nullptr, *ip_filters = nullptr,
                       *port_filters = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:read_flows", const_cast<char**>(keywords),
                                   &input_path, &strategy, &max_sessions, &ip_filters,
                                   &port_filters)) {
    return nullptr;
  }
  archive::BuildOptions o;
  uint32_t unused_max_sessions;  // converted as specified; an archive keeps every flow
  if (!to_text(input_path, "input_path", &o.input_path) ||
      !optional(strategy, "strategy", &o.strategy, to_text) ||
      !optional(max_sessions, "max_sessions", &unused_max_sessions, to_u32) ||
      !optional(ip_filters, "ip_filters", &o.ip_filters, to_text_list) ||
      !optional(port_filters, "port_filters", &o.port_filters, to_u16_list)) {
    return nullptr;
  }
  // One path per process; the file is this user's alone (see the builder).
  o.output_path = "/tmp/flowsieve_py_" + std::to_string(::getpid()) + ".fsieve";
  o.private_temp_file = true;
  o.should_stop = signal_raised;
  Status built = guarded([&] { return archive::build_archive(o); });
  if (!built) return raise_error(built.error());
  Result<std::shared_ptr<const archive::ArchiveReader>> reader =
      guarded([&] { return archive::ArchiveReader::open(o.output_path); });
  // Failures to reopen become OSError, as in Archive.open, while build failures above keep the
  // exception class of their kind.
  if (!reader) return raise_error(Error{ErrorKind::kIO, reader.error().message});
  // Passing the path makes the Archive the owner of the file, which it unlinks on destruction.
  // Flow objects taken from it keep the reader alive beyond that.
  return new_archive(std::move(*reader), o.output_path);
}

// Exports the flows in the reader's order into one list, so all the pcap images are in memory
// together. A failure at any flow drops the whole list, and the caller gets no partial result.
PyObject* pipe_archive(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"archive_path", nullptr};
  PyObject* archive_path;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:pipe_archive", const_cast<char**>(keywords),
                                   &archive_path)) {
    return nullptr;
  }
  std::string path;
  if (!to_text(archive_path, "archive_path", &path)) return nullptr;
  Result<std::shared_ptr<const archive::ArchiveReader>> reader =
      guarded([&] { return archive::ArchiveReader::open(path); });
  if (!reader) return raise_error(Error{ErrorKind::kIO, reader.error().message});
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // One budget is created for the archive and handed to each flow_pcap call, so it spans all flows
  // instead of starting anew for each.
  archive::ExportBudget budget(**reader);
  for (const archive::FlowEntry& entry : (*reader)->flows()) {
    // The loop over flows runs here and not inside a single core call, so it polls for signals
    // itself. The handler's exception is already set at this point.
    if (signal_raised()) {
      Py_DECREF(list);
      return nullptr;
    }
    Result<std::string> pcap = guarded([&] { return archive::flow_pcap(**reader, entry, &budget); });
    if (!pcap) {
      Py_DECREF(list);
      return raise_error(pcap.error());
    }
    PyObject* bytes = PyBytes_FromStringAndSize(pcap->data(), Py_ssize_t(pcap->size()));
    // bytes is null when its creation failed, hence Py_XDECREF. PyList_Append takes its own
    // reference, unlike PyList_SetItem, so the one held here is released on success as well.
    if (!bytes || PyList_Append(list, bytes) != 0) {
      Py_XDECREF(bytes);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(bytes);
  }
  return list;
}

// The functions in the table below all take kwargs, so each entry needs METH_VARARGS and
// METH_KEYWORDS together for the cast pointer to be called correctly.
template <class F>
PyCFunction function(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The defaults written in these signatures are text only. An omitted option keeps the value its
// options struct starts with, so a change to a default there has to be repeated here.
PyMethodDef kFunctions[] = {
    {"create_archive", function(create_archive), METH_VARARGS | METH_KEYWORDS,
     "create_archive(input_path, output_path, strategy=\"session\", max_sessions=10000, "
     "ip_filters=..., port_filters=...)\n--\n\n"
     "Create a .fsieve archive from a pcap/pcapng file."},
    {"split", function(split), METH_VARARGS | METH_KEYWORDS,
     "split(input_path, output_dir, strategy=\"session\", max_sessions=10000, "
     "buffer_bytes=10000, ip_filters=..., port_filters=..., output_type=\"pcap\")\n--\n\n"
     "Split a pcap/pcapng file into per-flow pcap or L7 files."},
    {"pipe_archive", function(pipe_archive), METH_VARARGS | METH_KEYWORDS,
     "pipe_archive(archive_path)\n--\n\n"
     "Yield each flow from a .fsieve archive as a complete pcap file (bytes).\n"
     "Returns a list of bytes; each bytes object is a standalone pcap file."},
    {"read_flows", function(read_flows), METH_VARARGS | METH_KEYWORDS,
     "read_flows(input_path, strategy=\"session\", max_sessions=10000, ip_filters=..., "
     "port_filters=...)\n--\n\n"
     "Directly read a pcap/pcapng file and return all flows as an Archive.\n\n"
     "Internally creates a temporary .fsieve archive, opens it, and returns\n"
     "the Archive. The temp file is cleaned up when the Archive is garbage collected."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, here the type pointers in
// classes.cc, and so does not support sub-interpreters. The method table slot is null because
// PyInit_flowsieve adds kFunctions itself, after the classes.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "flowsieve", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace flowsieve::python

PyMODINIT_FUNC PyInit_flowsieve() {
  using namespace flowsieve::python;
  PyObject* module = PyModule_Create(&kModule);
  if (!module) return nullptr;
  // Classes first, then the functions, in this order.
  if (!add_classes(module) || PyModule_AddFunctions(module, kFunctions) != 0) {
    // Drops the half-filled module; returning null with the exception set makes the import fail.
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
