import { uiText } from './i18n';

// The collaborator's browser client; sign-in and the editor hang off this frame.
export default function RemoteApp() {
  return (
    <div className="app remote">
      <div className="remote-center">
        <div className="remote-login">{uiText('连接发起人的 Tagloom…')}</div>
      </div>
    </div>
  );
}
