"""How the command's failure messages relate to the module's."""
import os
import re

# The module ends the system's descriptions with their codes; the command
# words them as the shell's tools do.
_CODE = re.compile(r" \(os error \d+\)")

# Every description the system gives an error number.
_SYSTEM_TEXTS = {os.strerror(n) for n in range(1, 134)}


def without_codes(module_message):
    """The module's message as the command words it: "No such file or
    directory (os error 2)" becomes "No such file or directory"."""
    return _CODE.sub("", module_message)


def is_cli_message(got, module_message, subjects=("out", "a.fsieve")):
    """Whether got, a message of the command, is the module's message, alone
    or followed by the system's description of the cause that the module leaves
    out ("...: Is a directory"); a message that does not name the file it is
    about has its name in front ("trace.pcap: ..."), one of subjects."""
    for subject in subjects:
        if got.startswith(f"{subject}: "):
            got = got[len(subject) + 2:]
            break
    expected = without_codes(module_message)
    if got == expected:
        return True
    return got.startswith(expected + ": ") and got[len(expected) + 2:] in _SYSTEM_TEXTS
