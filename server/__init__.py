"""Development backend of the overlay: serves its page, health and settings on the loopback port.

Standard library only, so the shell's development layout can run it from a bare `.venv`.
"""
