// The "澄眺 AI" source of assisted labelling: the platform's modes and models to choose from.
import { useEffect, useState } from 'react';
import { Button } from 'antd';
import { api } from '../../api';
import { uiText } from '../../i18n';
import { prefs } from '../../prefs';
import { appStore } from '../../store';
import { errorText } from '../../transport';
import type { AiModel, TaskType } from '../../types';
import LongSelect from '../../LongSelect';

export interface PlatformModels {
  models: AiModel[] | null;
  error: string | null;
  code: string | null;
  setCode: (code: string) => void;
  retry: () => void;
}

// The list is asked for whenever the source is active and none is loaded; "重试" forgets it.
export function usePlatformModels(active: boolean): PlatformModels {
  const [models, setModels] = useState<AiModel[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [code, setCodeState] = useState<string | null>(() => prefs.get('aiModel', '') || null);

  useEffect(() => {
    if (!active || models || error) return;
    let gone = false;
    api
      .aiModels()
      .then((list) => {
        if (gone) return;
        setModels(list);
        setError(null);
        // the fallback to the first model is not stored
        setCodeState((c) => (c != null && list.some((m) => m.code === c) ? c : (list[0]?.code ?? null)));
      })
      .catch((e) => {
        if (!gone) setError(errorText(e));
      });
    return () => {
      gone = true;
    };
  }, [active, models, error]);

  return {
    models,
    error,
    code,
    setCode: (c: string) => {
      setCodeState(c);
      prefs.set('aiModel', c);
    },
    retry: () => {
      setModels(null);
      setError(null);
    },
  };
}

export function PlatformSourcePanel({ p, task }: { p: PlatformModels; task: TaskType }) {
  if (p.error)
    return (
      <div className="assist-platform-error" data-assist="platform-error">
        <div style={{ color: 'var(--bad)', fontSize: 12 }}>{p.error}</div>
        <div style={{ display: 'flex', gap: 6, marginTop: 4 }}>
          <Button size="small" data-act="go-settings" onClick={() => appStore.getState().setPage('settings')}>
            {uiText('去设置')}
          </Button>
          <Button size="small" data-act="retry-models" onClick={p.retry}>
            {uiText('重试')}
          </Button>
        </div>
      </div>
    );
  const chosen = p.models?.find((m) => m.code === p.code);
  return (
    <>
      <LongSelect
        size="small"
        className="assist-model"
        style={{ width: '100%' }}
        loading={!p.models}
        placeholder={p.models ? uiText('选择识别模型') : uiText('正在读取可用模型…')}
        value={p.models && p.code != null ? p.code : undefined}
        onChange={(v: string) => p.setCode(v)}
        options={(p.models ?? []).map((m) => ({ value: m.code, label: m.name }))}
      />
      {(chosen?.description || task === 'segment') && (
        <div className="dim" style={{ fontSize: 12 }} data-assist="model-description">
          {chosen?.description}
          {task === 'segment' && uiText('（识别出的框会再用 SAM 出轮廓）')}
        </div>
      )}
    </>
  );
}
