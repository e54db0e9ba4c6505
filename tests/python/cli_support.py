"""How the command's failure messages relate to the module's."""
import re

# What the operating system said, as the command adds it.
_CAUSE = re.compile(r": [^\n]+ \(os error \d+\)")


def is_cli_message(got, module_message, input_name=None):
    """Whether got, a message of the command, is the module's message, alone or
    followed by the cause the module leaves out ("...: Is a directory (os
    error 21)"); a message about the input may name it in front ("trace.pcap:
    ...")."""
    if input_name is not None and got.startswith(f"{input_name}: "):
        got = got[len(input_name) + 2:]
    if got == module_message:
        return True
    return got.startswith(module_message) and _CAUSE.fullmatch(got[len(module_message):]) is not None
