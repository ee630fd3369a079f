"""What a comparison keeps: its programs and runs as records, the journal they are written
to as they end, the folder's lock, and the comparison's folder, new or resumed."""
