"""Presenting a comparison: its progress, the table and the answer in words, and the files
it leaves in its folder. Reads what the deciding layer found; decides nothing."""
