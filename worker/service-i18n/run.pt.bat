@echo off
rem Inicia o serviço de inferência: clique duas vezes em run.bat (configurações em config.json, veja README.md)
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 ou mais novo não encontrado. Instale o Python primeiro e marque Add Python to PATH na instalação
  pause
  exit /b 1
)
%PY% service.py %*
pause
