"""Running the programs: the list of them and their builds, one run held and checked, the
machine it runs on, Wine, and the signals that stop a comparison."""
