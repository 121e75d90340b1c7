"""Imports the native module and lists what it offers."""
import quorix_rs._native as native

names = [n for n in dir(native) if not n.startswith("_")]
print(f"quorix_rs._native loaded from {native.__file__}")
print(f"{len(names)} public names")
