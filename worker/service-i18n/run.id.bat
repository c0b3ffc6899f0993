@echo off
rem Menjalankan layanan inferensi: klik dua kali run.bat (pengaturan di config.json, lihat README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 atau yang lebih baru tidak ditemukan. Pasang Python dulu dan centang Add Python to PATH saat memasang
  pause
  exit /b 1
)
%PY% service.py %*
pause
