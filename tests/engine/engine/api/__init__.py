"""The stand-in's process surface: command line, output, exit codes and the loopback HTTP routes."""
