@echo off
rem 推論サービスを起動します：run.bat をダブルクリック（設定は config.json、説明は README.md）
chcp 65001 >nul
cd /d "%~dp0"
set "PY="
where py >nul 2>nul && set "PY=py -3"
if not defined PY where python >nul 2>nul && set "PY=python"
if not defined PY (
  echo Python 3.8 以降が見つかりません。先に Python をインストールし、その際 Add Python to PATH にチェックを入れてください
  pause
  exit /b 1
)
%PY% service.py %*
pause
