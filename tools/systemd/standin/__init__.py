"""A small stand-in for systemd's command-line tools (systemctl, busctl,
systemd-run) that acts on a cgroup tree, for hosts without systemd as PID 1.

See tools/systemd/README.md for the environment it reads and what it does.
"""
