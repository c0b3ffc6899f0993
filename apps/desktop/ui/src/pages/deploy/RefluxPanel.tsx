import { useState } from 'react';
import { Alert, App as AntApp, Button } from 'antd';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { pickFolder } from '../../native';
import { appStore } from '../../store';
import { errorText } from '../../transport';
import { refluxResult } from './deployRules';

// A translated step whose {dir} becomes a piece of code.
function withCode(text: string, code: string) {
  const at = text.indexOf('{dir}');
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <code>{code}</code>
      {text.slice(at + 5)}
    </>
  );
}

export default function RefluxPanel() {
  const { message } = AntApp.useApp();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);

  const importFolder = async () => {
    let folder: string | null;
    try {
      folder = await pickFolder(uiText('选择推理服务包里的 reflux 文件夹'));
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    if (!folder) return;
    setBusy(true);
    try {
      const r = await api.importImages([folder], true);
      await appStore
        .getState()
        .refreshStats()
        .catch(() => undefined);
      setResult(refluxResult({ added: r.added, duplicated: r.duplicated, failed: r.failed ?? [] }));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const steps = [
    withCode(
      uiText('推理服务在现场运行时，会把模型拿不准（置信度在设定区间内）的画面存到服务包的 {dir} 文件夹。'),
      'reflux/',
    ),
    withCode(uiText('定期把 {dir} 文件夹拷回来，在这里导入。'), 'reflux'),
    <>{uiText('到「标注」页筛选「未标注」，用模型预标注后修正。')}</>,
    <>{uiText('重新训练，再生成新的服务包替换现场的 model.onnx。模型会越用越准。')}</>,
  ];
  return (
    <div style={{ maxWidth: 720 }} data-testid="reflux-panel">
      <div className="steps-v">
        {steps.map((s, i) => (
          <div key={i}>
            <b>{i + 1}</b> {s}
          </div>
        ))}
      </div>
      <Button
        type="primary"
        loading={busy}
        style={{ marginTop: 12 }}
        onClick={importFolder}
        data-testid="reflux-import"
      >
        {uiText('导入现场回流图片')}
      </Button>
      {result && (
        <Alert
          type="success"
          showIcon
          style={{ marginTop: 12 }}
          message={result}
          action={
            <Button size="small" onClick={() => appStore.getState().setPage('annotate')}>
              {uiText('去标注')}
            </Button>
          }
          data-testid="reflux-result"
        />
      )}
    </div>
  );
}
