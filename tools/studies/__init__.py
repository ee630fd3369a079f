"""What the studies share: whole comparisons simulated through the runner's shipped loop
(calibration), and a build's hot pass read back with objdump (disassembly). Outside the
runner's package, since the runner never needs them."""
