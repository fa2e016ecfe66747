#!/bin/sh
echo "hello from the zirf sample"
