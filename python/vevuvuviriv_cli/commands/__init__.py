"""The commands' code, a module a group, each imported only when one of its commands runs:

- texts: cut, train, scan, encode (text and model files, no store);
- writing: index, add, delete, optimize (an index written);
- reading: search, eval (an index or a run read);
- service: demo, serve;
- common: the tokenizer and the store that the options name.

Each command is a function `cmd_NAME(args) -> exit status`; options.py names it.
"""
