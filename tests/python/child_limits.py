"""Code that the memory tests put at the start of a child interpreter's."""

# Defines limit_data(extra): limits the child's private memory (RLIMIT_DATA,
# which counts heap, anonymous mappings and thread stacks, not the mapping of
# a capture) to what it holds now plus `extra` bytes.
LIMIT_DATA = r"""
import resource
def limit_data(extra):
    for line in open("/proc/self/status"):
        if line.startswith("VmData:"):
            held = int(line.split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_DATA, (held + int(extra), resource.RLIM_INFINITY))
"""
