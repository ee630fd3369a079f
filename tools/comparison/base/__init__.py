"""The base of the runner: what every layer shares and none of them owns. Every error and
notice as data, the settings with every default written once, how a comparison times its
runs, what a benchmark program prints, and the records of programs, runs, machines and
kept comparisons with the field checks that read them back; it imports nothing of the
package."""
