@echo off
rem Lance le service d'inférence : double-cliquez sur run.bat (réglages dans config.json, voir README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 ou plus récent est introuvable. Installez d'abord Python en cochant Add Python to PATH
  pause
  exit /b 1
)
%PY% service.py %*
pause
