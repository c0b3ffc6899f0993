import sys

from tloom_worker.main import main

sys.exit(main(sys.argv[1:]))
