@echo off
rem Inicia el servicio de inferencia: doble clic en run.bat (ajustes en config.json, ver README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo No se encontró Python 3.8 o posterior. Instala Python primero y marca Add Python to PATH al instalarlo
  pause
  exit /b 1
)
%PY% service.py %*
pause
