"""The history of comparisons (--history): each recorded when it ends, saved folders added,
the last kept build of each program run beside it (--against-last), and the series shown."""
