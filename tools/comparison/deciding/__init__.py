"""Deciding from the runs: the statistics of a ratio, each round's order, the loop of rounds
and the stopping rule, and each program's figures and verdict. Pure: nothing here runs a
process or writes a file."""
