#!/bin/sh
# start the service
python3 service.py
