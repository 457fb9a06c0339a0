#!/bin/bash
# Stand-in for LiteSpeed's repository set-up script.
printf 'litespeed-repo %s\n' "$*" >>"$STUB_LOG"
