"""Stand-in for the real worker package in tests: same command line, same message lines.

Environment knobs:
  TLOOM_FAKE_RECORD    append one JSON line per run (argv, cwd, environment, job file) to this file
  TLOOM_FAKE_SCENARIO  JSON file {"<job>" or "*": [step, ...]} that replaces the job's behaviour
"""
