"""What the system says: processes, cgroups and boots as /proc and the cgroup file system
give them, and what kind of file a path is, for the layers that run programs and keep
comparisons alike; plain reads, no policy."""
