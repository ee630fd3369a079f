"""Side-by-side comparison of the benchmark programs, timed by what each reports."""
