/*
 * Presents an opened archive to Python as three read-only classes: an Archive hands out Flow
 * objects, and a Flow hands out Packet objects. add_classes creates the types and stores them in
 * the type pointers that make allocates from, so it must run before new_archive. Archive and Flow
 * objects share the reader through a shared_ptr, so a Flow keeps the reader open after its Archive
 * is gone; a Packet owns a copy of its bytes and holds no reader. Arguments come in through the
 * converters of convert.h, and core failures go out through raise_error.
 */
#include "python/classes.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "archive/query.h"
#include "archive/search_keys.h"

namespace flowsieve::python {
namespace {

using archive::ArchiveReader;
using archive::FlowEntry;
using Reader = std::shared_ptr<const ArchiveReader>;

// Null until add_classes has run. Each pointer then holds a reference of its own, so the types
// stay valid even if Python code deletes the module's attributes.
PyTypeObject* archive_type = nullptr;
PyTypeObject* flow_type = nullptr;
PyTypeObject* packet_type = nullptr;

// The Python header comes first in all three object structs, because the code casts between
// PyObject* and the struct pointer.
struct ArchiveObject {
  PyObject_HEAD
  Reader reader;
  // Set for the archive that read_flows builds, empty for one opened by path.
  std::optional<std::string> temp_path;
};

struct FlowObject {
  PyObject_HEAD
  Reader reader;
  FlowEntry entry;
};

struct PacketObject {
  PyObject_HEAD
  uint32_t ts_sec, ts_usec, orig_len;
  std::string data;
};

// Allocates an instance of type and constructs its C++ part in place.
template <class T, class... Args>
T* make(PyTypeObject* type, Args&&... args) {
  // Returns zeroed memory with the reference count and type filled in, and takes the reference on
  // the heap type that dealloc gives back.
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (!obj) return nullptr;
  T* self = reinterpret_cast<T*>(obj);
  // Constructing T writes the whole struct, the Python header included. The header is therefore
  // saved first and passed back as the first initializer; otherwise the reference count and type
  // would be lost.
  PyObject head = self->ob_base;
  new (self) T{head, std::forward<Args>(args)...};
  return self;
}

// Undoes make: destroys the C++ members, frees the memory, then releases the type. The type is
// read first and released last, because its tp_free slot is needed in between.
template <class T>
void dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  reinterpret_cast<T*>(obj)->~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// Fills the tp_new slot of all three types. Without it they would inherit object's constructor,
// and Archive() would yield an instance whose C++ members were never constructed.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
}

// ---- Packet ----

PyObject* new_packet(const archive::StoredPacket& p) {
  // Copying the bytes can throw, so it happens inside the try; moving them into the object
  // afterwards cannot.
  std::string data;
  try {
    data = p.data.to_string();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(
      make<PacketObject>(packet_type, p.ts_sec, p.ts_usec, p.orig_len, std::move(data)));
}

PacketObject* as_packet(PyObject* o) { return reinterpret_cast<PacketObject*>(o); }

// Seconds as a double: ts_sec 2 and ts_usec 500000 give 2.5.
double packet_ts(const PacketObject* p) { return double(p->ts_usec) / 1000000.0 + double(p->ts_sec); }

PyObject* packet_ts_sec(PyObject* o, void*) { return PyLong_FromUnsignedLong(as_packet(o)->ts_sec); }
PyObject* packet_ts_usec(PyObject* o, void*) { return PyLong_FromUnsignedLong(as_packet(o)->ts_usec); }
PyObject* packet_length(PyObject* o, void*) { return PyLong_FromSize_t(as_packet(o)->data.size()); }
PyObject* packet_orig_len(PyObject* o, void*) { return PyLong_FromUnsignedLong(as_packet(o)->orig_len); }
PyObject* packet_ts_value(PyObject* o, void*) { return PyFloat_FromDouble(packet_ts(as_packet(o))); }
PyObject* packet_data(PyObject* o, void*) {
  const std::string& d = as_packet(o)->data;
  return PyBytes_FromStringAndSize(d.data(), Py_ssize_t(d.size()));
}

PyObject* packet_repr(PyObject* o) {
  const PacketObject* p = as_packet(o);
  // PyUnicode_FromFormat has no floating-point conversion, hence snprintf. The widest values of
  // the three fields give 78 characters, which fits the buffer.
  char buf[128];
  std::snprintf(buf, sizeof buf, "Packet(ts=%.6f, length=%zu, orig_len=%u)", packet_ts(p),
                p->data.size(), p->orig_len);
  return PyUnicode_FromString(buf);
}

// Null setters make the attributes read-only: assigning to one raises AttributeError.
PyGetSetDef packet_getset[] = {
    {"ts_sec", packet_ts_sec, nullptr, nullptr, nullptr},
    {"ts_usec", packet_ts_usec, nullptr, nullptr, nullptr},
    {"length", packet_length, nullptr, nullptr, nullptr},
    {"orig_len", packet_orig_len, nullptr, nullptr, nullptr},
    {"ts", packet_ts_value, nullptr, nullptr, nullptr},
    {"data", packet_data, nullptr, "Raw L2 frame data (Ethernet frame or equivalent).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Flow ----

PyObject* new_flow(const Reader& reader, const FlowEntry& entry) {
  return reinterpret_cast<PyObject*>(make<FlowObject>(flow_type, reader, entry));
}

// Keeps the order of entries; no entries give an empty list. The pointers need to be valid only
// during this call, since each Flow stores its own FlowEntry.
PyObject* flow_list(const Reader& reader, const std::vector<const FlowEntry*>& entries) {
  PyObject* list = PyList_New(Py_ssize_t(entries.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* flow = new_flow(reader, *entries[i]);
    if (!flow) {
      // Slots not yet filled are null, which list destruction accepts, so this releases just the
      // flows made so far.
      Py_DECREF(list);
      return nullptr;
    }
    // Steals the reference to flow, so the success path has no Py_DECREF.
    PyList_SetItem(list, Py_ssize_t(i), flow);
  }
  return list;
}

// The flows a search finds, as a new list; no C++ exception gets out.
template <class Search>
PyObject* search_result(const Reader& reader, Search search) {
  std::vector<const FlowEntry*> found;
  try {
    found = search();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return flow_list(reader, found);
}

const FlowEntry& entry_of(PyObject* o) { return reinterpret_cast<FlowObject*>(o)->entry; }

PyObject* flow_id(PyObject* o, void*) { return PyLong_FromUnsignedLongLong(entry_of(o).id); }
PyObject* flow_proto(PyObject* o, void*) { return PyLong_FromLong(entry_of(o).proto); }
PyObject* flow_proto_name(PyObject* o, void*) {
  return PyUnicode_FromString(archive::protocol_name(entry_of(o).proto));
}
PyObject* flow_src_addr(PyObject* o, void*) { return text(archive::address_text(entry_of(o).src_addr)); }
PyObject* flow_dst_addr(PyObject* o, void*) { return text(archive::address_text(entry_of(o).dst_addr)); }
PyObject* flow_src_port(PyObject* o, void*) { return PyLong_FromLong(entry_of(o).src_port); }
PyObject* flow_dst_port(PyObject* o, void*) { return PyLong_FromLong(entry_of(o).dst_port); }
PyObject* flow_packet_count(PyObject* o, void*) {
  return PyLong_FromUnsignedLong(entry_of(o).packet_count);
}
PyObject* flow_total_bytes(PyObject* o, void*) {
  return PyLong_FromUnsignedLongLong(entry_of(o).total_bytes);
}
// A start_ts of 1500000 becomes 1.5 seconds; flow_end_ts scales the same way.
PyObject* flow_start_ts(PyObject* o, void*) {
  return PyFloat_FromDouble(double(entry_of(o).start_ts) / 1000000.0);
}
PyObject* flow_end_ts(PyObject* o, void*) {
  return PyFloat_FromDouble(double(entry_of(o).end_ts) / 1000000.0);
}

PyObject* flow_repr(PyObject* o) {
  const FlowEntry& e = entry_of(o);
  std::string src = archive::address_text(e.src_addr), dst = archive::address_text(e.dst_addr);
  return PyUnicode_FromFormat("Flow(id=%llu, %s %s:%u -> %s:%u, %u pkts, %llu bytes)",
                              static_cast<unsigned long long>(e.id), archive::protocol_name(e.proto),
                              src.c_str(), unsigned(e.src_port), dst.c_str(), unsigned(e.dst_port),
                              unsigned(e.packet_count),
                              static_cast<unsigned long long>(e.total_bytes));
}

// Reads the flow's packets through the shared reader, copies each into a Packet, and hands the
// list out only if the archive still checks as intact afterwards. A failed check discards all the
// copies.
PyObject* flow_packets(PyObject* o, PyObject*) {
  FlowObject* self = reinterpret_cast<FlowObject*>(o);
  Result<std::vector<archive::StoredPacket>> packets =
      guarded([&] { return archive::read_packets(*self->reader, self->entry); });
  if (!packets) return raise_error(packets.error());
  PyObject* list = PyList_New(Py_ssize_t(packets->size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < packets->size(); ++i) {
    PyObject* p = new_packet((*packets)[i]);
    if (!p) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, Py_ssize_t(i), p);
  }
  // The copies are made only now; the file may have shrunk meanwhile.
  if (Status intact = archive::check_intact(*self->reader); !intact) {
    Py_DECREF(list);
    return raise_error(intact.error());
  }
  return list;
}

PyGetSetDef flow_getset[] = {
    {"id", flow_id, nullptr, nullptr, nullptr},
    {"proto", flow_proto, nullptr, nullptr, nullptr},
    {"proto_name", flow_proto_name, nullptr, nullptr, nullptr},
    {"src_addr", flow_src_addr, nullptr, nullptr, nullptr},
    {"dst_addr", flow_dst_addr, nullptr, nullptr, nullptr},
    {"src_port", flow_src_port, nullptr, nullptr, nullptr},
    {"dst_port", flow_dst_port, nullptr, nullptr, nullptr},
    {"packet_count", flow_packet_count, nullptr, nullptr, nullptr},
    {"total_bytes", flow_total_bytes, nullptr, nullptr, nullptr},
    {"start_ts", flow_start_ts, nullptr, nullptr, nullptr},
    {"end_ts", flow_end_ts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef flow_methods[] = {
    {"packets", flow_packets, METH_NOARGS,
     "packets($self)\n--\n\nReturn all packets in this flow as a list of Packet objects."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Archive ----

ArchiveObject* as_archive(PyObject* o) { return reinterpret_cast<ArchiveObject*>(o); }

// The unlink has to precede dealloc also because path refers to a member that the destructor
// destroys.
void archive_dealloc(PyObject* o) {
  // The temporary file goes first; the mapping lives on in any Flow objects.
  if (const std::optional<std::string>& path = as_archive(o)->temp_path) ::unlink(path->c_str());
  dealloc<ArchiveObject>(o);
}

// Parses one argument of a method; returns nullptr with an exception set.
PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  // The format takes the argument as a plain object and leaves type checks to the converters,
  // whose messages name the argument. The returned reference is borrowed from args or kwargs, so
  // callers must not release it.
  const char* keywords[] = {name, nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) {
    return nullptr;
  }
  return value;
}

PyObject* archive_open(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_argument(args, kwargs, "O:open", "path");
  std::string path;
  if (!arg || !to_text(arg, "path", &path)) return nullptr;
  Result<Reader> reader = guarded([&] { return ArchiveReader::open(path); });
  // A failure to open surfaces as OSError whatever its kind; only the message is kept.
  if (!reader) return raise_error(Error{ErrorKind::kIO, reader.error().message});
  return new_archive(std::move(*reader), std::nullopt);
}

PyObject* archive_flows(PyObject* o, PyObject*) {
  const Reader& reader = as_archive(o)->reader;
  return search_result(reader, [&] {
    std::vector<const FlowEntry*> all;
    all.reserve(reader->flows().size());
    // These point into the reader's own flow table, which stays alive until flow_list has copied
    // the entries.
    for (const FlowEntry& e : reader->flows()) all.push_back(&e);
    return all;
  });
}

PyObject* archive_get_flow(PyObject* o, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_argument(args, kwargs, "O:get_flow", "flow_id");
  uint64_t id;
  if (!arg || !to_u64(arg, "flow_id", &id)) return nullptr;
  const Reader& reader = as_archive(o)->reader;
  // An unknown ID gives None, while a negative or oversized one has already raised OverflowError
  // in to_u64.
  if (const FlowEntry* e = reader->find_id(id)) return new_flow(reader, *e);
  Py_RETURN_NONE;
}

PyObject* archive_find_by_ip(PyObject* o, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_argument(args, kwargs, "O:find_by_ip", "ip_str");
  std::string ip;
  if (!arg || !to_text(arg, "ip_str", &ip)) return nullptr;
  // Text that does not parse raises before any search starts; a valid address without matches goes
  // on to the search.
  Result<archive::Address16> key = archive::parse_search_address(ip);
  if (!key) return raise_error(key.error());
  const Reader& reader = as_archive(o)->reader;
  return search_result(reader, [&] { return archive::find_by_address(*reader, *key); });
}

PyObject* archive_find_by_port(PyObject* o, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_argument(args, kwargs, "O:find_by_port", "port");
  uint16_t port;
  // A port of 65536 stops here with OverflowError, "port=65536 is out of range for an unsigned
  // 16-bit integer".
  if (!arg || !to_u16(arg, "port", &port)) return nullptr;
  const Reader& reader = as_archive(o)->reader;
  return search_result(reader, [&] { return archive::find_by_port(*reader, port); });
}

PyObject* archive_find_by_protocol(PyObject* o, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_argument(args, kwargs, "O:find_by_protocol", "proto_str");
  std::string name;
  if (!arg || !to_text(arg, "proto_str", &name)) return nullptr;
  Result<uint8_t> proto = archive::parse_protocol_name(name);
  if (!proto) return raise_error(proto.error());
  const Reader& reader = as_archive(o)->reader;
  return search_result(reader, [&] { return archive::find_by_protocol(*reader, *proto); });
}

PyObject* archive_flow_count(PyObject* o, void*) {
  return PyLong_FromSize_t(as_archive(o)->reader->flows().size());
}
PyObject* archive_link_type(PyObject* o, void*) {
  return PyLong_FromUnsignedLong(as_archive(o)->reader->link_type());
}
// Backs len(archive), and therefore truth testing too: an Archive without flows is false in a
// condition.
Py_ssize_t archive_length(PyObject* o) { return Py_ssize_t(as_archive(o)->reader->flows().size()); }

PyObject* archive_repr(PyObject* o) {
  const Reader& r = as_archive(o)->reader;
  return PyUnicode_FromFormat("Archive(flows=%zu, link_type=%lu)", r->flows().size(),
                              static_cast<unsigned long>(r->link_type()));
}

// Casts a handler to the type the method table wants. The interpreter calls it with the arguments
// its METH_ flags announce, so a handler with a kwargs parameter must carry METH_KEYWORDS in the
// table.
template <class F>
PyCFunction method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// open is static: it is called on the class and gets null in place of an instance, a parameter
// archive_open ignores.
PyMethodDef archive_methods[] = {
    {"open", method(archive_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen a .fsieve archive file."},
    {"flows", archive_flows, METH_NOARGS,
     "flows($self)\n--\n\nReturn all flows as a list of Flow objects."},
    {"get_flow", method(archive_get_flow), METH_VARARGS | METH_KEYWORDS,
     "get_flow($self, flow_id)\n--\n\nGet a specific flow by ID."},
    {"find_by_ip", method(archive_find_by_ip), METH_VARARGS | METH_KEYWORDS,
     "find_by_ip($self, ip_str)\n--\n\nFind flows matching an IP address (src or dst)."},
    {"find_by_port", method(archive_find_by_port), METH_VARARGS | METH_KEYWORDS,
     "find_by_port($self, port)\n--\n\nFind flows matching a port number (src or dst)."},
    {"find_by_protocol", method(archive_find_by_protocol), METH_VARARGS | METH_KEYWORDS,
     "find_by_protocol($self, proto_str)\n--\n\n"
     "Find flows matching a protocol: \"tcp\", \"udp\", or \"icmp\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef archive_getset[] = {
    {"flow_count", archive_flow_count, nullptr, nullptr, nullptr},
    {"link_type", archive_link_type, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot archive_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(archive_repr)},
    {Py_tp_methods, archive_methods},
    {Py_tp_getset, archive_getset},
    {Py_mp_length, reinterpret_cast<void*>(archive_length)},
    {0, nullptr},
};

PyType_Slot flow_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FlowObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(flow_repr)},
    {Py_tp_methods, flow_methods},
    {Py_tp_getset, flow_getset},
    {0, nullptr},
};

PyType_Slot packet_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PacketObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(packet_repr)},
    {Py_tp_getset, packet_getset},
    {0, nullptr},
};

// Like the built-in types, the classes belong to no importable module: their
// __module__ is "builtins".
PyType_Spec archive_spec = {"builtins.Archive", sizeof(ArchiveObject), 0, Py_TPFLAGS_DEFAULT,
                            archive_slots};
// Each size must be that of the C++ struct, since make constructs the struct in memory allocated
// by this figure. Without Py_TPFLAGS_BASETYPE Python code cannot subclass these types. They need
// no garbage collector flag, as their C++ members hold no Python objects.
PyType_Spec flow_spec = {"builtins.Flow", sizeof(FlowObject), 0, Py_TPFLAGS_DEFAULT, flow_slots};
PyType_Spec packet_spec = {"builtins.Packet", sizeof(PacketObject), 0, Py_TPFLAGS_DEFAULT,
                           packet_slots};

bool add_type(PyObject* module, PyType_Spec* spec, const char* name, PyTypeObject** out) {
  PyObject* type = PyType_FromSpec(spec);
  if (!type) return false;
  *out = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // one reference for the module, one kept here
  // PyModule_AddObject takes over a reference only on success, so on failure that one is released
  // here.
  if (PyModule_AddObject(module, name, type) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace

// Stops at the first type that fails, leaving its exception set for the module's init function to
// pass on.
bool add_classes(PyObject* module) {
  return add_type(module, &archive_spec, "Archive", &archive_type) &&
         add_type(module, &flow_spec, "Flow", &flow_type) &&
         add_type(module, &packet_spec, "Packet", &packet_type);
}

// Both arguments are taken by value and moved into the object, so the Archive ends up with the
// caller's share of the reader. Returns null with an exception set if allocation fails.
PyObject* new_archive(Reader reader, std::optional<std::string> temp_path) {
  return reinterpret_cast<PyObject*>(
      make<ArchiveObject>(archive_type, std::move(reader), std::move(temp_path)));
}

}  // namespace flowsieve::python
